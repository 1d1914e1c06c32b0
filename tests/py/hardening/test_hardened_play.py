"""Ordinary bots play the same in hardened (precompiled) mode as in source
mode: a bot using every allowed standard module, and the example bots."""
import json
import pathlib
import subprocess
import sys

import pytest

from engine import MAPS, ONE_CORE_EACH, ROOT, load_replay, unit_outputs, write_bot, write_map

BIN = pathlib.Path(sys.executable).parent

# Uses every module a hardened bot may import; prints what it computed once.
# The classes live in a module of their own: source mode does not enter the
# main file into sys.modules, which dataclasses needs.
DEFINITIONS = """
    from __future__ import annotations

    import abc, array, bisect, cmath, copy, functools, heapq, itertools, json, math, numbers
    import operator, random, re, string, time, typing
    from collections import Counter, deque, namedtuple
    from collections.abc import Sequence
    from dataclasses import dataclass, field
    from enum import Enum, auto

    from tessar import Direction

    Point = namedtuple("Point", "x y")


    class Kind(Enum):
        NEAR = auto()
        FAR = auto()


    @dataclass(order=True)
    class Target:
        cost: int
        name: str = field(compare=False)


    class Shape(abc.ABC):
        @abc.abstractmethod
        def area(self) -> float: ...


    class Square(Shape):
        def __init__(self, side: "int"):
            self.side = side

        def area(self):
            return self.side ** 2


    Pair = typing.NamedTuple("Pair", [("a", int), ("b", "Target")])


    @functools.lru_cache(maxsize=None)
    def fib(n: int) -> int:
        return n if n < 2 else fib(n - 1) + fib(n - 2)


    """

EVERY_ALLOWED_MODULE = """
    import abc, array, bisect, cmath, copy, functools, heapq, itertools, json, math, numbers
    import operator, random, re, string, time, typing
    from collections import Counter, deque
    from collections.abc import Sequence

    from definitions import Kind, Pair, Point, Square, Target, fib
    from tessar import Direction


    class Player:
        def __init__(self):
            self.done = False

        def run(self, controller):
            if self.done:
                return
            self.done = True
            heap = [Target(3, "c"), Target(1, "a"), Target(2, "b")]
            heapq.heapify(heap)
            rng = random.Random(7)
            numbers_seen = array.array("i", [5, 1, 4])
            facts = [
                Point(1, 2)._replace(y=3),
                Kind.FAR.name,
                heapq.heappop(heap).name,
                bisect.bisect([1, 3, 5], 4),
                round(abs(cmath.sqrt(-4)), 3),
                copy.deepcopy({"a": [1]}),
                fib(30),
                list(itertools.accumulate([1, 2, 3])),
                json.loads(json.dumps({"k": [1, 2]})),
                math.comb(10, 3),
                isinstance(3, numbers.Integral),
                operator.itemgetter(1)((4, 5)),
                rng.randint(1, 100),
                re.findall(r"\\d+", "a1b22"),
                string.ascii_lowercase[:3],
                type(time.time()).__name__,
                sorted(numbers_seen),
                Counter("abca").most_common(1),
                deque([1, 2], maxlen=2)[0],
                isinstance([], Sequence),
                Square(3).area(),
                Pair(1, heap[0]).b.name,
                Direction.NORTH.name,
            ]
            print(repr(facts))
    """


def match(a, b, map_path, replay, precompiled=False):
    command = [BIN / "tessar-match", "--a", a, "--b", b, "--map", map_path, "--replay", replay]
    if precompiled:
        command.append("--precompiled")
    proc = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.splitlines()[-1])
    del result["replay"]
    return result, unit_outputs(load_replay(replay))


def compiled(bot_dir, out):
    proc = subprocess.run([BIN / "tessar-compile", bot_dir, out], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return out


def test_a_bot_using_every_allowed_module_plays_unchanged(tmp_path):
    bot = tmp_path / "bot"
    main = write_bot(bot, EVERY_ALLOWED_MODULE)
    write_bot(bot, DEFINITIONS, name="definitions.py")
    code = compiled(bot, tmp_path / "bot.tsc")
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    source = match(main, main, map_path, tmp_path / "source.replay26")
    hardened = match(code, code, map_path, tmp_path / "hardened.replay26", precompiled=True)
    texts = [text for _, _, text, _ in hardened[1] if text]
    assert len(texts) == 2 and "Error" not in texts[0], texts
    assert hardened == source


@pytest.mark.parametrize("a, b, map_name", [("starter", "rusher", "canyon"),
                                            ("duel_a", "duel_b", "skirmish")])
def test_the_example_bots_play_identically_in_both_modes(tmp_path, a, b, map_name):
    bots = ROOT / "examples" / "bots"
    map_path = MAPS / f"{map_name}.map26"
    source = match(bots / a / "main.py", bots / b / "main.py", map_path, tmp_path / "s.replay26")
    hardened = match(compiled(bots / a, tmp_path / "a.tsc"), compiled(bots / b, tmp_path / "b.tsc"),
                     map_path, tmp_path / "h.replay26", precompiled=True)
    assert hardened == source
