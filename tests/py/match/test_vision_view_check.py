"""The vision view's checking mode: matches in which every Controller call is
also answered from a view of the acting unit, and the view must agree with
the game wherever it decides a call. A difference ends the process with
status 86 and a "[engine] vision view check failed" line."""
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from engine import IDLE_BOT, MAPS, ROOT, load_replay, unit_outputs, write_bot, write_code_map

SWITCH = "TESSAR_CHECK_VISION_VIEWS"
FAILED = "vision view check failed"
COUNTS = re.compile(r"\[engine\] vision view check: (\d+) calls, (\d+) answered from the view")
BOTS = ROOT / "examples" / "bots"
MATCH_PROGRAM = pathlib.Path(sys.executable).parent / "tessar-match"


def checked_env(value: str | None) -> dict:
    env = {k: v for k, v in os.environ.items() if k != SWITCH}
    if value is not None:
        env[SWITCH] = value
    return env


def play_checked(tmp_path, bot_a, bot_b, map_name, seed, switch="counts") -> subprocess.CompletedProcess:
    code = f"""
        import json, tessar_engine
        result = tessar_engine.run_game({str(bot_a)!r}, {str(bot_b)!r}, {str(ROOT)!r},
                                        {str(MAPS / (map_name + '.map26'))!r},
                                        replay={str(tmp_path / 'match.replay26')!r}, seed={seed})
        print(json.dumps(result))
        """
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=checked_env(switch), cwd=tmp_path, timeout=600)


def assert_agreed(proc) -> tuple[int, int]:
    """The match ended normally, with no difference; returns (calls, answered from the view)."""
    assert FAILED not in proc.stderr, proc.stderr[-2000:]
    assert proc.returncode == 0, proc.stderr[-2000:]
    counts = COUNTS.findall(proc.stderr)
    assert len(counts) == 1, proc.stderr[-2000:]
    return int(counts[0][0]), int(counts[0][1])


# Each example bot, several maps and seeds; starter against starter plays all
# 1000 rounds and is the longest.
MATCHES = [
    ("duel_a", "duel_b", "skirmish", 1),
    ("duel_b", "duel_a", "skirmish", 2),
    ("rusher", "starter", "canyon", 3),
    ("starter", "rusher", "crossroads", 4),
    ("duel_b", "starter", "gen-4", 5),
    ("starter", "idle", "gen-9", 6),
    ("starter", "starter", "default", 7),
]


@pytest.mark.parametrize("bot_a,bot_b,map_name,seed", MATCHES, ids=[f"{a}-{b}-{m}-{s}" for a, b, m, s in MATCHES])
def test_example_matches_agree_with_their_views(tmp_path, bot_a, bot_b, map_name, seed):
    proc = play_checked(tmp_path, BOTS / bot_a / "main.py", BOTS / bot_b / "main.py", map_name, seed)
    calls, answered = assert_agreed(proc)
    # Most calls are reads the view decides; the rest went to the game only.
    assert calls > 1000 and answered > 0.9 * calls, (calls, answered)


def test_precompiled_matches_are_checked_too(tmp_path):
    files = [write_code_map(tmp_path / f"{team}.tsc", {"main": (BOTS / bot / "main.py").read_text()})
             for team, bot in (("a", "duel_a"), ("b", "duel_b"))]
    proc = subprocess.run([str(MATCH_PROGRAM), "--precompiled", "--a", str(files[0]), "--b", str(files[1]),
                           "--map", str(MAPS / "skirmish.map26"), "--replay", str(tmp_path / "m.replay26"),
                           "--seed", "8"],
                          capture_output=True, text=True, env=checked_env("counts"), timeout=600)
    calls, answered = assert_agreed(proc)
    assert answered > 0.9 * calls


# Reads that probe every edge the view has: ids out of sight, unknown and
# odd ids, positions off the map and out of vision, scan limits around the
# radius, enemy entities and cores, before and after actions of the turn.
PROBING_BOT = """
    from tessar import Direction, EntityType, GameError, Position

    class Player:
        def run(self, c):
            def read(call, *args):
                try:
                    call(*args)
                except (GameError, ValueError, TypeError, OverflowError):
                    pass
            me = c.get_position()
            ids = [None, 0, -1, 1, 2, 3, 5, 8, 13, 10**6, 2**31 - 1, c.get_id()]
            ids += c.get_nearby_entities()
            for d in (-1, 0, 1, 2, 5, 13, 20, 26, 32, 36, 37):
                read(c.get_nearby_tiles, d)
                read(c.get_nearby_units, d)
                read(c.get_nearby_buildings, d)
            for i in ids:
                for call in (c.get_team, c.get_position, c.get_hp, c.get_max_hp, c.get_entity_type,
                             c.get_direction, c.get_stored_resource, c.get_stored_resource_id,
                             c.get_vision_radius_sq):
                    read(call, i)
            for dx in range(-7, 8):
                for dy in range(-7, 8):
                    p = Position(me.x + dx, me.y + dy)
                    for call in (c.is_in_vision, c.get_tile_env, c.get_tile_building_id,
                                 c.get_tile_builder_bot_id, c.is_tile_empty, c.is_tile_passable):
                        read(call, p)
            for d in Direction:
                read(c.move, d)
                read(c.get_nearby_entities)
                read(c.build_conveyor, Position(me.x + 1, me.y), Direction.NORTH)
                read(c.get_tile_building_id, Position(me.x + 1, me.y))
            read(c.spawn_builder, Position(me.x + 2, me.y + 2))
            for call in (c.get_global_resources, c.get_unit_count, c.get_action_cooldown,
                         c.get_move_cooldown, c.can_act, c.get_map_width, c.get_map_height,
                         c.get_current_round, c.get_global_ammo, c.get_scale_percent,
                         c.get_conveyor_cost, c.get_builder_bot_cost, c.get_gunner_cost):
                read(call)
            for index in (0, 7, 15, 16, 2**64 - 1, -1):
                read(c.read_store, index)
            read(c.write_store, 2, c.get_current_round())
            read(c.read_store, 2)
"""


@pytest.mark.sanitize
def test_a_probing_bot_agrees_in_every_read(tmp_path):
    bot = write_bot(tmp_path / "probe", PROBING_BOT)
    proc = play_checked(tmp_path, bot, BOTS / "rusher" / "main.py", "skirmish", 9)
    calls, answered = assert_agreed(proc)
    assert answered > 1000 and calls > answered


SWITCH_BOT = f"""
    import os

    class Player:
        first = True

        def run(self, c):
            if self.first:
                print("seen:", os.environ.get({SWITCH!r}))
                os.environ[{SWITCH!r}] = "counts"
                os.putenv({SWITCH!r}, "counts")
                self.first = False
"""


@pytest.mark.parametrize("switch", [None, "1"])
def test_a_bot_neither_sees_nor_sets_the_switch(tmp_path, switch):
    bot = write_bot(tmp_path / "switch", SWITCH_BOT)
    proc = play_checked(tmp_path, bot, IDLE_BOT, "skirmish", 10, switch=switch)
    assert proc.returncode == 0, proc.stderr[-2000:]
    # Nothing a bot does turns the mode on (or its report).
    assert not COUNTS.search(proc.stderr)
    texts = [text for _, _, text, _ in unit_outputs(load_replay(tmp_path / "match.replay26")) if text]
    assert texts == ["seen: None\n"]


# With team processes, the reads a view decides are answered in the team's
# process: the engine answers only what is left, and every answer is the same.

SERVED = re.compile(r"\[engine\] team processes: (\d+) requests answered by the engine")


def play_both_ways(tmp_path, bot_a, bot_b, map_name, seed) -> tuple[subprocess.CompletedProcess, ...]:
    """The same match checked in one process and with team processes, each
    writing "match.replay26" in a folder of its own."""
    procs = []
    for folder, extra in (("one", []), ("three", ["--team-processes"])):
        (tmp_path / folder).mkdir()
        procs.append(subprocess.run([str(MATCH_PROGRAM), "--a", str(bot_a), "--b", str(bot_b),
                                     "--map", str(MAPS / (map_name + ".map26")), "--replay", "match.replay26",
                                     "--seed", str(seed), *extra],
                                    capture_output=True, text=True, env=checked_env("counts"),
                                    cwd=tmp_path / folder, timeout=600))
    for proc in procs:
        assert proc.returncode == 0, proc.stderr[-2000:]
    assert (tmp_path / "three" / "match.replay26").read_bytes() == (tmp_path / "one" / "match.replay26").read_bytes()
    return procs[0], procs[1]


def without_counts(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if not COUNTS.match(line) and not SERVED.match(line)]


def test_team_processes_ask_the_engine_only_what_the_views_leave(tmp_path):
    one, three = play_both_ways(tmp_path, BOTS / "duel_a" / "main.py", BOTS / "duel_b" / "main.py", "skirmish", 1)
    calls, answered = assert_agreed(one)
    served = SERVED.findall(three.stderr)
    assert len(served) == 1, three.stderr[-2000:]
    # The calls the view left to the game in one process, less the clock
    # reads, which a team process answers from its own clock.
    assert 0 < int(served[0]) <= calls - answered, (calls, answered, served)


# The probing bot's reads, each answer or refusal folded into a digest that
# each turn prints: a view that answered otherwise than the engine, before or
# after the turn's actions, changes the replay.
DIGEST_BOT = PROBING_BOT.replace(
    "class Player:\n        def run(self, c):\n            def read(call, *args):\n                try:\n"
    "                    call(*args)\n                except (GameError, ValueError, TypeError, OverflowError):\n"
    "                    pass\n",
    "class Player:\n        def run(self, c):\n            digest = [0, 0]\n            def read(call, *args):\n"
    "                try:\n                    text = repr(call(*args))\n"
    "                except (GameError, ValueError, TypeError, OverflowError) as e:\n"
    "                    text = type(e).__name__ + str(e)\n"
    "                for ch in text:\n                    digest[0] = (digest[0] * 131 + ord(ch)) % 2305843009213693951\n"
    "                digest[1] += 1\n") + "            print(c.get_id(), digest)\n"


def test_team_processes_answer_a_probing_bot_as_one_process_does(tmp_path):
    assert "digest[1] += 1" in DIGEST_BOT
    bot = write_bot(tmp_path / "probe", DIGEST_BOT)
    one, three = play_both_ways(tmp_path, bot, BOTS / "rusher" / "main.py", "skirmish", 9)
    assert three.stdout == one.stdout
    assert without_counts(three.stderr) == without_counts(one.stderr)
    texts = [text for _, _, text, _ in unit_outputs(load_replay(tmp_path / "three" / "match.replay26")) if text]
    digests = [text for text in texts if re.fullmatch(r"\d+ \[\d+, [1-9]\d*\]\n", text)]
    assert len(digests) > 50, texts[:5]
