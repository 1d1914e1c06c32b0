"""The bot author's guide (docs/) and the typed stub (py/tessar/__init__.pyi),
checked against the engine and the bot package so that neither can drift."""
from __future__ import annotations

import ast
import enum
import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

from engine import ROOT as REPO_ROOT

DOCS = REPO_ROOT / "docs"
STUB = REPO_ROOT / "py" / "tessar" / "__init__.pyi"
OVERVIEW = DOCS / "controller.md"
FAMILY_PAGES = sorted(DOCS.glob("controller-*.md"))

# The Controller class as the engine builds it, from the module's own
# initialiser in the same extension file; printed as (name, text signature)
# in declaration order.
ENGINE_METHODS = """
import importlib.machinery, importlib.util, json, tessar_engine
loader = importlib.machinery.ExtensionFileLoader("controller_mod", tessar_engine.__file__)
module = importlib.util.module_from_spec(importlib.util.spec_from_loader("controller_mod", loader))
loader.exec_module(module)
print(json.dumps([[name, getattr(module.Controller, name).__text_signature__]
                  for name in vars(module.Controller) if not name.startswith("_")]))
"""

# A signature line of the reference, inside a ```python block: name(params) -> type
SIGNATURE_LINE = re.compile(r"^(\w+)\((.*)\) -> (.+)$")


@pytest.fixture(scope="module")
def engine_signatures() -> dict[str, str]:
    """name -> "(params)" with the receiver left out, e.g. "(id=None)"."""
    proc = subprocess.run([sys.executable, "-c", ENGINE_METHODS], capture_output=True, text=True,
                          timeout=60, check=True)
    methods = json.loads(proc.stdout)
    signatures = {}
    for name, text in methods:
        assert text.startswith("($self"), (name, text)
        signatures[name] = "(" + text.removeprefix("($self").removeprefix(", ")
    return signatures


@pytest.fixture(scope="module")
def stub() -> ast.Module:
    return ast.parse(STUB.read_text(), filename=str(STUB))


@pytest.fixture(scope="module")
def package():
    sys.path.insert(0, str(REPO_ROOT / "py"))
    try:
        import tessar
    finally:
        sys.path.remove(str(REPO_ROOT / "py"))
    return tessar


def stub_class(stub: ast.Module, name: str) -> ast.ClassDef:
    found = [node for node in stub.body if isinstance(node, ast.ClassDef) and node.name == name]
    assert len(found) == 1, f"the stub declares class {name} {len(found)} times"
    return found[0]


def stub_methods(cls: ast.ClassDef) -> dict[str, ast.FunctionDef]:
    methods = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            assert node.name not in methods, f"{cls.name}.{node.name} declared twice in the stub"
            methods[node.name] = node
    return methods


def parameters_text(function: ast.FunctionDef) -> str:
    """"(a, b=None)" from a stub method, as the engine writes its signatures."""
    args = function.args
    assert not (args.posonlyargs or args.vararg or args.kwonlyargs or args.kwarg), function.name
    names = [a.arg for a in args.args[1:]]
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    parts = [name if default is None else f"{name}={ast.unparse(default)}"
             for name, default in zip(names, defaults[1:])]
    return "(" + ", ".join(parts) + ")"


def reference_signatures() -> list[tuple[str, str, str, str]]:
    """(name, "(params)", return type, page) of every signature line in the
    fenced Python blocks of the Controller pages."""
    found = []
    for page in FAMILY_PAGES:
        in_block = False
        for line in page.read_text().splitlines():
            if line.startswith("```"):
                in_block = not in_block
                continue
            match = SIGNATURE_LINE.match(line) if in_block else None
            if match:
                name, params, returns = match.groups()
                found.append((name, f"({params})", returns, page.name))
    return found


def test_the_stub_declares_every_controller_method_with_the_engines_parameters(stub, engine_signatures):
    methods = stub_methods(stub_class(stub, "Controller"))
    assert sorted(methods) == sorted(engine_signatures)
    mismatched = {name: (parameters_text(node), engine_signatures[name])
                  for name, node in methods.items() if parameters_text(node) != engine_signatures[name]}
    assert mismatched == {}
    assert all(node.returns is not None for node in methods.values())


def test_the_reference_shows_every_controller_method_once_with_the_engines_signature(engine_signatures):
    found = reference_signatures()
    names = [name for name, *_ in found]
    assert sorted(set(names)) == sorted(names), "a method is shown more than once"
    assert sorted(names) == sorted(engine_signatures)
    mismatched = {name: (params, engine_signatures[name])
                  for name, params, _, _ in found if params != engine_signatures[name]}
    assert mismatched == {}


def test_the_reference_and_the_stub_give_the_same_return_types(stub):
    methods = stub_methods(stub_class(stub, "Controller"))
    differing = {name: (returns, ast.unparse(methods[name].returns))
                 for name, _, returns, _ in reference_signatures()
                 if name in methods and returns != ast.unparse(methods[name].returns)}
    assert differing == {}


def test_the_overview_counts_the_methods_each_page_shows():
    counted = {}
    for line in OVERVIEW.read_text().splitlines():
        row = re.match(r"^\|.*\]\((controller-[\w-]+\.md)\) \| (\d+) \|$", line)
        if row:
            counted[row.group(1)] = int(row.group(2))
    shown = {}
    for *_, page in reference_signatures():
        shown[page] = shown.get(page, 0) + 1
    assert counted == shown == {page.name: shown.get(page.name) for page in FAMILY_PAGES}


def stub_enum_members(cls: ast.ClassDef) -> list[tuple[str, object]]:
    return [(node.targets[0].id, ast.literal_eval(node.value)) for node in cls.body
            if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name)]


@pytest.mark.parametrize("name", ["Team", "Direction", "Environment", "ResourceType", "EntityType"])
def test_the_stubs_enumerations_have_the_packages_members_in_order(stub, package, name):
    members = [(member.name, member.value) for member in getattr(package, name)]
    assert stub_enum_members(stub_class(stub, name)) == members


def test_the_stub_covers_the_packages_names_and_helpers(stub, package):
    stub_all = next(ast.literal_eval(node.value) for node in stub.body if isinstance(node, ast.Assign)
                    and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets))
    assert stub_all == package.__all__
    declared = {node.name for node in stub.body if isinstance(node, ast.ClassDef)}
    assert declared == set(package.__all__) | {"Controller"}
    assert issubclass(package.GameError, Exception)
    assert [ast.unparse(base) for base in stub_class(stub, "GameError").bases] == ["Exception"]
    for name in ("Position", "Direction"):
        cls = getattr(package, name)
        helpers = {attr for attr, value in vars(cls).items()
                   if not attr.startswith("_") and not isinstance(value, enum.Enum)
                   and (callable(value) or isinstance(value, property))}
        helpers |= set(vars(cls).get("__slots__", ()))
        stubbed = {attr for attr in stub_methods(stub_class(stub, name)) if not attr.startswith("_")}
        assert stubbed == helpers, name


def quoted_messages(page: Path, heading: str, column: int) -> list[str | None]:
    """The double-quoted text in the given cell of each body row of the table
    under `heading` (None for a row without one)."""
    section = page.read_text().split(heading, 1)[1].split("\n#", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("|")][2:]
    messages = []
    for row in rows:
        quoted = re.search(r'"(.+)"', row.split("|")[column + 1])
        messages.append(quoted.group(1).replace("\\`", "`") if quoted else None)
    return messages


def engine_source_text() -> str:
    return "\n".join(path.read_text() for path in sorted((REPO_ROOT / "src").rglob("*"))
                     if path.suffix in {".cpp", ".hpp", ".py"})


def fragment_pattern(fragment: str) -> re.Pattern:
    # A number the guide spells out may be a format directive in the engine.
    parts = re.split(r"(\d+)", fragment)
    return re.compile("".join(r"(?:\d+|%\w+)" if part.isdigit() else re.escape(part) for part in parts))


@pytest.mark.parametrize("page, heading, column", [
    (OVERVIEW, "## Every GameError message", 0),
    (DOCS / "running.md", "## What the validator refuses", 1),
])
def test_every_message_the_guide_lists_is_written_in_the_engine(page, heading, column):
    messages = quoted_messages(page, heading, column)
    assert messages and None not in messages
    source = engine_source_text()
    missing = [message for message in messages
               for fragment in re.split(r"\{\w+\}", message)
               if fragment and not fragment_pattern(fragment).search(source)]
    assert missing == []


def heading_anchor(heading: str) -> str:
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def test_links_between_the_guides_pages_lead_somewhere():
    broken = []
    for page in sorted(DOCS.glob("*.md")):
        for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text()):
            if "://" in target:
                continue
            path, _, anchor = target.partition("#")
            linked = (page.parent / path) if path else page
            if not linked.is_file():
                broken.append((page.name, target))
            elif anchor:
                anchors = {heading_anchor(line.lstrip("#")) for line in linked.read_text().splitlines()
                           if line.startswith("#")}
                if anchor not in anchors:
                    broken.append((page.name, target))
    assert broken == []
