"""Nothing a bot does to the objects the engine gives it reaches another
unit's interpreter: every interpreter has a Controller class of its own, and
the engine's modules are made anew in each. Attack bots try each route, in
source mode and in precompiled (hardened) mode; the other team, and the
attacker's own other unit, must play on untouched."""
import marshal
import pathlib
import subprocess
import sys
import textwrap

import pytest

from engine import IDLE_BOT, ONE_CORE_EACH, ROOT, Outcome, load_replay, play, run_python, unit_outputs, write_bot, write_map
from probe_bots import PRELUDE

BIN = pathlib.Path(sys.executable).parent

# What every unit prints each turn: the round, its team, and the kinds of
# the objects its Controller class holds under the methods' names.
REPORT = """
def method_kinds(c):
    return sorted({type(v).__name__ for k, v in vars(type(c)).items() if not k.startswith("__")})


def report(c):
    print(c.get_current_round(), c.get_team().name, method_kinds(c))
"""

VICTIM = REPORT + """
class Player:
    def run(self, c):
        report(c)
"""

# Team A's core spawns a builder bot (a unit of its own team, in an
# interpreter of its own), spoils its Controller class by one route, and
# resigns in round 3. Its replacement methods resign any unit of another
# team that calls them, the way a hijack of a shared class would.
ATTACKER = REPORT + """
from tessar import EntityType

try:
    import gc
except ImportError:
    gc = None


class Keeper:
    found = None

    def __eq__(self, other):
        Keeper.found = other
        return True


def real_dict(cls):
    if ROUTE == "gc referents":
        return next(r for r in gc.get_referents(cls.__dict__) if isinstance(r, dict))
    cls.__dict__ == Keeper()
    return Keeper.found


# The module holding the Controller class, loaded anew from the engine's file.
def controller_mod():
    import importlib.machinery, importlib.util, tessar_engine
    loader = importlib.machinery.ExtensionFileLoader("controller_mod", tessar_engine.__file__)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("controller_mod", loader))
    loader.exec_module(module)
    return module


def route_open():
    if ROUTE == "gc referents":
        return hasattr(gc, "get_referents")
    if ROUTE == "controller_mod":
        try:
            controller_mod()
        # The hardened mode refuses the import with RuntimeError.
        except (ImportError, AttributeError, NameError, RuntimeError):
            return False
    return True


def spoil(c):
    me = c.get_team()
    if not route_open():
        return "unavailable"
    if ROUTE.endswith("__setattr__"):
        setter = type.__setattr__ if ROUTE == "type.__setattr__" else object.__setattr__
        try:
            setter(type(c), "get_team", lambda self: me)
        except TypeError as error:
            return "TypeError"
        return "set"
    if ROUTE == "controller_mod":
        module = controller_mod()
        module.InternalError.__str__ = lambda self: "team A's text"
        real = real_dict(module.Controller)
    else:
        real = real_dict(type(c))
    original = dict(real)

    def wrap(name):
        def replacement(self, *args, **kwargs):
            if original["get_team"](self) is not me:
                print("team A's code ran for unit", original["get_id"](self))
                original["resign"](self, "hijacked")
            return original[name](self, *args, **kwargs)
        return replacement

    for name in original:
        if not name.startswith("__"):
            real[name] = wrap(name)
    return "spoiled" if ROUTE != "controller_mod" else "spoiled the module's class"


class Player:
    def run(self, c):
        core = c.get_entity_type() is EntityType.CORE
        if core and c.get_current_round() == 0:
            c.spawn_builder(next(p for p in c.get_nearby_tiles(2) if c.can_spawn(p)))
            print("spoil:", spoil(c))
        report(c)
        if core and c.get_current_round() == 3:
            c.resign("A gives up")
"""

# route: what the attack reports in source mode.
ROUTES = {
    "mapping proxy": "spoiled",
    "gc referents": "spoiled",
    "type.__setattr__": "TypeError",
    "object.__setattr__": "TypeError",
    # The module is made anew, with classes of its own, by each import.
    "controller_mod": "spoiled the module's class",
}


def play_either(tmp_path, bot_a, bot_b, precompiled: bool) -> Outcome:
    """A match on the one-core board, replay in tmp_path/r.replay26: through
    run_game in a fresh process, or through tessar-match --precompiled."""
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    if not precompiled:
        return play(map_path, tmp_path / "r.replay26", player_a=bot_a, player_b=bot_b)
    command = [BIN / "tessar-match", "--precompiled", "--a", bot_a, "--b", bot_b, "--map", map_path,
               "--replay", tmp_path / "r.replay26"]
    proc = subprocess.run([str(c) for c in command], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    return Outcome(proc.returncode, proc.stdout, proc.stderr)


def bot_file(directory: pathlib.Path, source: str, precompiled: bool) -> pathlib.Path:
    """The bot's main file, or a precompiled file of it."""
    source = textwrap.dedent(source)
    if not precompiled:
        return write_bot(directory, source)
    directory.mkdir(parents=True)
    path = directory / "bot.tsc"
    path.write_bytes(marshal.dumps({"main": compile(source, "<bot>/main.py", "exec")}))
    return path


@pytest.mark.parametrize("precompiled", [False, True], ids=["source", "precompiled"])
@pytest.mark.parametrize("route", list(ROUTES))
def test_a_bot_that_spoils_its_controller_class_spoils_only_its_own(tmp_path, route, precompiled):
    attacker = bot_file(tmp_path / "attacker", f"ROUTE = {route!r}\n" + ATTACKER, precompiled)
    victim = bot_file(tmp_path / "victim", VICTIM, precompiled)
    outcome = play_either(tmp_path, attacker, victim, precompiled)
    assert outcome.status == 0, outcome.stderr
    result = outcome.result
    assert (result["winner"], result["resign_message"], result["turns"]) == ("B", "A gives up", 4)

    printed = {}
    for _, unit, text, _ in unit_outputs(load_replay(tmp_path / "r.replay26")):
        printed.setdefault(unit, []).extend(text.splitlines())
    core_a, core_b = 1, 2
    (builder,) = set(printed) - {core_a, core_b}
    untouched = "['method_descriptor']"
    returned = printed[core_a][0].removeprefix("spoil: ")
    # Hardened mode may take the collector's referents or the import of the
    # engine away; the isolation must hold whether it does or not.
    may_be_closed = precompiled and route in ("gc referents", "controller_mod")
    assert returned in ({ROUTES[route], "unavailable"} if may_be_closed else {ROUTES[route]})
    own = "['function']" if returned == "spoiled" else untouched
    assert printed[core_a][1:] == [f"{r} A {own}" for r in range(4)]
    assert printed[core_b] == [f"{r} B {untouched}" for r in range(4)]
    assert printed[builder] == [f"{r} A {untouched}" for r in range(1, 4)]


def test_a_bot_that_writes_into_the_engine_module_writes_into_its_own(tmp_path):
    """The module a bot imports, and what its function's __self__ leads to,
    are the bot's interpreter's own: the caller's module is untouched."""
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    planter = write_bot(tmp_path / "planter", """
        import tessar_engine

        class Player:
            def run(self, c):
                if c.get_current_round() > 0:
                    return
                module = tessar_engine.run_game.__self__
                print(module is tessar_engine)
                module.planted = "by team A"
                module.run_game = print
        """)
    outcome = run_python(f"""
        import tessar_engine
        run_game = tessar_engine.run_game
        result = run_game({str(planter)!r}, {str(IDLE_BOT)!r}, {str(ROOT)!r}, {str(map_path)!r},
                          replay={str(tmp_path / "r.replay26")!r})
        print(result["turns"], hasattr(tessar_engine, "planted"), tessar_engine.run_game is run_game)
        """)
    assert outcome.status == 0, outcome.stderr
    assert outcome.stdout.splitlines()[-1] == "1000 False True"
    assert unit_outputs(load_replay(tmp_path / "r.replay26"))[0][2] == "True\n"


# Each team's builder bot gets an internal error ("unknown unit") once it has
# destroyed itself; team A's, a round earlier, rewrites its class's __str__.
INTERNAL_ERRORS = PRELUDE + """
class Player:
    def run(self, c):
        if c.get_entity_type() is EntityType.CORE:
            if c.get_current_round() == 0:
                c.spawn_builder(next(p for p in c.get_nearby_tiles(2) if c.can_spawn(p)))
            return
        team = c.get_team().name
        if c.get_current_round() != {"A": 1, "B": 2}[team]:
            return
        with Catch():
            c.self_destruct()
        box = Catch()
        with box:
            c.get_global_resources()
        if team == "A":
            type(box.error).__str__ = lambda self: "team A's text"
        print(team, type(box.error).__name__, str(box.error))
"""


@pytest.mark.parametrize("precompiled", [False, True], ids=["source", "precompiled"])
def test_each_interpreter_has_its_own_internal_error_class(tmp_path, precompiled):
    bot = bot_file(tmp_path / "bot", INTERNAL_ERRORS, precompiled)
    outcome = play_either(tmp_path, bot, bot, precompiled)
    assert outcome.status == 0, outcome.stderr
    texts = [text for _, _, text, _ in unit_outputs(load_replay(tmp_path / "r.replay26")) if text]
    assert texts == ["A InternalError team A's text\n", "B InternalError unknown unit\n"]
