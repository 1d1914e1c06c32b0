"""What a bot interpreter imports before the bot's code, and from where: no
`site` processing and no .pth file, the engine's modules and the standard
modules a bot may import served from code the process read once, each
interpreter still running its own fresh module objects, and the same
replays as when every interpreter read the files itself."""
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from engine import ONE_CORE_EACH, ROOT, load_replay, play, run_python, unit_outputs, write_bot, write_code_map, write_map

BIN = pathlib.Path(sys.executable).parent
BOTS = ROOT / "examples" / "bots"
LEGACY = "TESSAR_BENCH_LEGACY_INTERPRETERS"

# Reports, on its first turn, what its interpreter holds. The mark on `json`
# shows whether another interpreter's module object leaked into this one.
SOURCE_PROBE = """
import json, sys, dataclasses, typing, collections
import tessar

MARKED_BEFORE = hasattr(json, "probe_mark")
json.probe_mark = True


class Player:
    def run(self, c):
        if c.get_current_round() != 0:
            return
        print(json.dumps({
            "from_files": sorted(name for name, module in list(sys.modules.items())
                                 if type(getattr(module, "__loader__", None)).__name__ == "SourceFileLoader"),
            "codecs": sys.modules["encodings"].__loader__.__name__,
            "site": "site" in sys.modules,
            "no_site": sys.flags.no_site,
            "marked_before": MARKED_BEFORE,
            "loader": type(json.__loader__).__name__,
            "file": json.__file__,
            "origin": json.__spec__.origin,
            "cached": json.__cached__,
            "package_path": list(json.__path__),
            "tessar_file": tessar.__file__,
            "dataclass_works": dataclasses.make_dataclass("P", ["x"])(3).x,
            "site_packages": any(p.endswith("site-packages") for p in sys.path),
            "pth_entries": [p for p in sys.path if "engine_root" in p],
            "pure_package": __import__("iniconfig").__name__,
        }))
"""


def first_reports(replay_path) -> list[dict]:
    return [json.loads(text) for round_index, _, text, _ in unit_outputs(load_replay(replay_path))
            if round_index == 0 and text.strip()]


def test_source_units_skip_site_and_get_fresh_modules_from_memory(tmp_path):
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    bot = write_bot(tmp_path / "probe", SOURCE_PROBE)
    outcome = play(map_path, tmp_path / "r.replay26", player_a=bot, player_b=bot)
    assert outcome.status == 0, outcome.stderr
    reports = first_reports(tmp_path / "r.replay26")
    assert len(reports) == 2
    stdlib = pathlib.Path(json.__file__).parent
    for report in reports:
        assert report["from_files"] == []  # nothing found and read per interpreter
        assert report["codecs"] == "FrozenImporter"
        assert report["site"] is False and report["no_site"] == 1
        assert report["marked_before"] is False  # each interpreter ran json itself
        assert report["loader"] == "EngineModuleCache"
        assert report["file"] == report["origin"] == str(stdlib / "__init__.py")
        assert report["cached"].endswith(".pyc")
        assert report["package_path"] == [str(stdlib)]
        assert report["tessar_file"] == str(ROOT / "py" / "tessar" / "__init__.py")
        assert report["dataclass_works"] == 3
        # Installed pure-Python packages stay importable; .pth files add nothing.
        assert report["site_packages"] is True and report["pure_package"] == "iniconfig"
        assert report["pth_entries"] == []


def test_a_module_in_the_bots_folder_still_shadows_a_standard_one(tmp_path):
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    bot = write_bot(tmp_path / "shadow", """
        import json

        class Player:
            def run(self, c):
                if c.get_current_round() == 0:
                    print(json.WHOSE)
        """)
    write_bot(tmp_path / "shadow", 'WHOSE = "the bot\'s own"\n', name="json.py")
    outcome = play(map_path, tmp_path / "r.replay26", player_a=bot)
    assert outcome.status == 0, outcome.stderr
    texts = [text for r, unit, text, _ in unit_outputs(load_replay(tmp_path / "r.replay26")) if r == 0 and text]
    assert texts == ["the bot's own\n"]


HARDENED_PROBE = """
import json

MARKED_BEFORE = hasattr(json, "probe_mark")
json.probe_mark = True


def closed():
    loader = json.__loader__
    try:
        loader.exec_module(type(json)("json"))
    except ImportError:
        return loader.find_spec("json") is None
    return False


class Player:
    def run(self, c):
        if c.get_current_round() == 0:
            print(json.dumps({"marked_before": MARKED_BEFORE, "loader": type(json.__loader__).__name__,
                              "file": json.__file__, "closed": closed()}))
"""


def test_hardened_units_get_fresh_modules_and_a_closed_cache(tmp_path):
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    code = write_code_map(tmp_path / "probe.tsc", {"main": HARDENED_PROBE})
    proc = subprocess.run([BIN / "tessar-match", "--precompiled", "--a", code, "--b", code, "--map", map_path,
                           "--replay", tmp_path / "r.replay26"], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    reports = first_reports(tmp_path / "r.replay26")
    assert len(reports) == 2
    for report in reports:
        assert report == {"marked_before": False, "loader": "EngineModuleCache",
                          "file": str(pathlib.Path(json.__file__)), "closed": True}


def test_a_module_edited_after_the_process_read_it_is_served_as_read(tmp_path):
    """The process reads the engine's modules once: an edit reaches the next
    match process, not the next match of the same process."""
    root = tmp_path / "engine"
    shutil.copytree(ROOT / "py" / "tessar", root / "py" / "tessar")
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    bot = write_bot(tmp_path / "bot", """
        import tessar

        class Player:
            def run(self, c):
                if c.get_current_round() == 0:
                    print(getattr(tessar, "EDITED", False))
        """)
    init = root / "py" / "tessar" / "__init__.py"
    match = f"""
        import tessar_engine
        def play(name):
            tessar_engine.run_game({str(bot)!r}, {str(bot)!r}, {str(root)!r}, {str(map_path)!r},
                                   replay={str(tmp_path)!r} + "/" + name)
        """
    outcome = run_python(match + f"""
        play("first.replay26")
        with open({str(init)!r}, "a") as f:
            f.write("\\nEDITED = True\\n")
        play("second.replay26")
        """)
    assert outcome.status == 0, outcome.stderr
    outcome = run_python(match + 'play("third.replay26")')
    assert outcome.status == 0, outcome.stderr
    seen = {name: {text for r, _, text, _ in unit_outputs(load_replay(tmp_path / name)) if r == 0 and text}
            for name in ("first.replay26", "second.replay26", "third.replay26")}
    assert seen == {"first.replay26": {"False\n"}, "second.replay26": {"False\n"}, "third.replay26": {"True\n"}}


def test_a_bots_main_file_is_compiled_once_and_loaded_afresh_when_edited(tmp_path):
    """The process keeps the code of a source bot's main file as bytes: every
    unit still runs its own module, and an edited file (even between two
    matches of one process) is what the next load runs."""
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    bot = write_bot(tmp_path / "bot", """
        VERSION = 1
        LOADS = []

        def where():
            return where.__code__.co_filename


        class Player:
            def run(self, c):
                if c.get_current_round() == 0:
                    LOADS.append(c.get_id())
                    print(VERSION, len(LOADS), where() == __file__, "__builtins__" in globals())
        """)
    outcome = run_python(f"""
        import pathlib, tessar_engine
        def play(name):
            tessar_engine.run_game({str(bot)!r}, {str(bot)!r}, {str(ROOT)!r}, {str(map_path)!r},
                                   replay={str(tmp_path)!r} + "/" + name)
        play("first.replay26")
        main = pathlib.Path({str(bot)!r})
        main.write_text(main.read_text().replace("VERSION = 1", "VERSION = 22"))
        play("second.replay26")
        """)
    assert outcome.status == 0, outcome.stderr
    seen = {name: [text for r, _, text, _ in unit_outputs(load_replay(tmp_path / name)) if r == 0 and text]
            for name in ("first.replay26", "second.replay26")}
    assert seen == {"first.replay26": ["1 1 True True\n"] * 2, "second.replay26": ["22 1 True True\n"] * 2}


def tessar_match(args, replay, legacy):
    env = dict(os.environ, **{LEGACY: "1" if legacy else "0"})
    proc = subprocess.run([BIN / "tessar-match", *map(str, args), "--replay", str(replay), "--seed", "7"],
                          capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return pathlib.Path(replay).read_bytes()


@pytest.mark.parametrize("precompiled", [False, True], ids=["source", "precompiled"])
def test_the_old_way_of_preparing_interpreters_plays_the_same_match(tmp_path, precompiled):
    if precompiled:
        bots = []
        for name in ("starter", "rusher"):
            out = tmp_path / f"{name}.tsc"
            subprocess.run([BIN / "tessar-compile", BOTS / name, out], check=True, capture_output=True)
            bots.append(out)
        args = ["--precompiled", "--a", bots[0], "--b", bots[1]]
    else:
        args = ["--a", BOTS / "starter" / "main.py", "--b", BOTS / "rusher" / "main.py"]
    args += ["--map", ROOT / "maps" / "default.map26"]
    assert tessar_match(args, tmp_path / "new.replay26", False) == tessar_match(args, tmp_path / "old.replay26", True)


# Names no standard module except through `collections`; the others only as
# texts joined at run time, which no scan of its code can see.
NAMING_PROBE = """
import collections
import sys


def name(*parts):
    return "".join(parts)


def attempt(call):
    try:
        return call()
    except Exception as error:
        return type(error).__name__


class Player:
    def run(self, c):
        if c.get_current_round() != 0:
            return
        print(repr({
            "loaded": [n for n in (name("data", "classes"), name("ty", "ping"), name("js", "on")) if n in sys.modules],
            "computed import": attempt(lambda: __import__(name("js", "on"))),
            "collections.abc": collections.abc.Mapping.__name__,
            "most_common": collections.Counter("aab").most_common(1),
            "copy": collections.UserDict({1: 2}).copy().data,
        }))
"""


def test_a_hardened_bot_gets_the_allowed_modules_its_code_names(tmp_path):
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    code = write_code_map(tmp_path / "probe.tsc", {"main": NAMING_PROBE})
    proc = subprocess.run([BIN / "tessar-match", "--precompiled", "--a", code, "--b", code, "--map", map_path,
                           "--replay", tmp_path / "r.replay26"], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    texts = {text for r, _, text, _ in unit_outputs(load_replay(tmp_path / "r.replay26")) if r == 0 and text}
    assert texts == {repr({"loaded": [], "computed import": "RuntimeError", "collections.abc": "Mapping",
                           "most_common": [("a", 2)], "copy": {1: 2}}) + "\n"}


# Each names one allowed module only. Copying a union type makes copyreg
# import two modules inside a function, after the seal; the generic types
# take functools, which takes its lock class from the thread stand-ins.
LAZY_PROBES = {
    "copy": """
import copy


class Player:
    def run(self, c):
        if c.get_current_round() == 0:
            print(copy.deepcopy(int | None) == (int | None), copy.copy(str | bytes) == (str | bytes))
""",
    "typing": """
import typing


class Player:
    def run(self, c):
        if c.get_current_round() == 0:
            print(typing.Optional[int] == (int | None), typing.get_args(typing.Dict[str, int]))
""",
}


def test_what_an_allowed_module_imports_inside_its_functions_is_there_after_the_seal(tmp_path):
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    codes = [write_code_map(tmp_path / f"{name}.tsc", {"main": source}) for name, source in LAZY_PROBES.items()]
    proc = subprocess.run([BIN / "tessar-match", "--precompiled", "--a", codes[0], "--b", codes[1],
                           "--map", map_path, "--replay", tmp_path / "r.replay26"],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    texts = sorted(text for r, _, text, _ in unit_outputs(load_replay(tmp_path / "r.replay26")) if r == 0 and text)
    assert texts == ["True (<class 'str'>, <class 'int'>)\n", "True True\n"]
