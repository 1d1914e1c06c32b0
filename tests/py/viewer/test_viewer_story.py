"""What the viewer tells about a match, in headless Chromium on real matches:
the legend, a unit's history and overlays, how the match ended, the marks on
the timeline, links and notebooks, two replays side by side and replays of
heavy printers. Expected values come from the replays decoded with the
official protobuf runtime and from the match logs."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

from engine import ROOT, load_replay, write_bot, write_map
from test_viewer import ViewerPage, driver, reach_mark, reference_board, save_doc_image  # noqa: F401 (fixture)
from tessar_tools import viewer

SIEGE_BOARD = """\
..........
.AA.......
.AA..BB...
.....BB...
..........
..........
"""
ENEMY_CORE_TILES = {(5, 2), (6, 2), (5, 3), (6, 3)}

# Team A's core spawns builder bot 3 and feeds ammunition; the bot walks
# east, builds gunner 4 facing B's core, then shoots the core itself; the
# gunner shoots the core every round until it falls.
SIEGE_BOT = """\
from tessar import Direction, EntityType, Position

ENEMY_CORE = Position(5, 2)


class Player:
    def run(self, c):
        r = c.get_current_round()
        kind = c.get_entity_type()
        if kind is EntityType.CORE:
            if r == 0:
                c.spawn_builder(Position(3, 1))
            elif c.can_convert_ammo(8):
                c.convert_ammo(8)
        elif kind is EntityType.BUILDER_BOT:
            here = c.get_position()
            print("builder at", here.x, here.y)
            if r == 2:
                c.build_gunner(Position(4, 2), Direction.EAST)
            elif here.x < 5 and c.can_move(Direction.EAST):
                c.move(Direction.EAST)
            elif c.can_fire(ENEMY_CORE):
                c.fire(ENEMY_CORE)
        elif kind is EntityType.GUNNER and c.can_fire(ENEMY_CORE):
            c.fire(ENEMY_CORE)
"""


def tessar(*args, cwd):
    done = subprocess.run([sys.executable, "-m", "tessar_tools", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=300)
    return done


def read_log(path: Path) -> list[dict]:
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


@pytest.fixture(scope="module")
def siege(tmp_path_factory) -> Path:
    """A real `tessar run` in which team A's gunner destroys B's core."""
    folder = tmp_path_factory.mktemp("siege")
    write_map(folder / "board.map26", SIEGE_BOARD)
    write_bot(folder / "siege", SIEGE_BOT)
    write_bot(folder / "idle", (ROOT / "examples" / "bots" / "idle" / "main.py").read_text())
    done = tessar("run", "siege", "idle", "--map", "board.map26", "--seed", "2", "--timeout-ms", "300",
                  "--replay", "out/siege.replay26", cwd=folder)
    assert done.returncode == 0, done.stderr
    replay = folder / "out" / "siege.replay26"
    assert load_replay(replay).win_condition == "core_destroyed"
    return replay


@pytest.fixture(scope="module")
def starters(tmp_path_factory) -> tuple[Path, Path]:
    """Two versions of the starter bot (four miners, and three) against the
    idle bot on one map with one seed."""
    folder = tmp_path_factory.mktemp("starters")
    starter = (ROOT / "examples" / "bots" / "starter" / "main.py").read_text()
    fewer = starter.replace("MINERS = 4 ", "MINERS = 3 ")
    assert fewer != starter
    write_bot(folder / "four", starter)
    write_bot(folder / "three", fewer)
    write_bot(folder / "idle", (ROOT / "examples" / "bots" / "idle" / "main.py").read_text())
    replays = []
    for bot in ("four", "three"):
        done = tessar("run", bot, "idle", "--seed", "3", "--timeout-ms", "0", "--replay", f"{bot}.replay26", cwd=folder)
        assert done.returncode == 0, done.stderr
        replays.append(folder / f"{bot}.replay26")
    return tuple(replays)


def opened(driver, replay: Path, fragment: str = "", other: Path | None = None) -> ViewerPage:
    """The replay's page (beside it, two replays side by side with `other`)
    loaded in the browser at the address's `fragment`."""
    page = ViewerPage(driver)
    page.open(viewer.write_viewer(replay, replay.parent / f"{replay.stem}-story.html", other), fragment)
    return page


def removal_position(replay, entity_id: int) -> int:
    for index, turn in enumerate(replay.turns):
        if any(e.WhichOneof("event") == "entity_removed" and e.entity_removed.id == entity_id for e in turn.events):
            return index + 1
    raise AssertionError(f"{entity_id} never removed")


# ---------------------------------------------------------------------------
# Reading the board at a glance.

def test_legend_draws_every_kind_terrain_mark_and_overlay(driver, siege):
    page = opened(driver, siege)
    keys = set(page.state("legendKeys()"))
    kinds = ("core", "builder_bot", "conveyor", "splitter", "harvester", "barrier", "gunner", "sentinel", "launcher")
    assert {f"{kind}-{team}" for kind in kinds for team in (0, 1)} <= keys
    assert {"terrain-empty", "terrain-wall", "terrain-ore", "item", "hp-bar", "shot-gunner", "shot-sentinel",
            "fired", "heal", "throw", "hit", "removed", "built"} <= keys
    assert {f"overlay-{name}" for name in ("vision", "attack", "trail", "death", "flow")} <= keys
    assert {f"mark-{event}" for event in ("crash", "timeout", "death", "turret", "core-hit", "lead", "diverge")} <= keys
    driver.find_element("css selector", '#tabs [data-tab="legend"]').click()
    # every sample is drawn: no canvas of the legend is one flat colour
    flat = driver.execute_script("""
        return [...document.querySelectorAll('#legend canvas')].filter((c) => {
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          for (let i = 4; i < d.length; i += 4) if (d[i] !== d[0] || d[i + 1] !== d[1] || d[i + 2] !== d[2]) return false;
          return true;
        }).map((c) => c.parentElement.dataset.key);""")
    assert flat == ["terrain-empty"] or flat == []
    save_doc_image(driver, "viewer-legend.png", "#legend", height=1000, block="start")


@pytest.mark.parametrize("width, height", [(1024, 640), (1400, 900), (1920, 1080)])
def test_selection_panel_stays_in_view(driver, starters, width, height):
    page = opened(driver, starters[0])
    before = driver.get_window_size()
    driver.set_window_size(width, height)
    try:
        inner = driver.execute_script("return [innerWidth, innerHeight]")
        page.jump(400)
        bot = next(e for e in page.state("entities()") if e["kind"] == "builder_bot")
        page.state(f"select({bot['id']})")
        page.wait_for(lambda: page.state("unitLogText()") != "")
        for selector in ("#selection-info", "#selection-output", "#tabs", "#board", "#slider"):
            box = driver.execute_script("return document.querySelector(arguments[0]).getBoundingClientRect().toJSON()", selector)
            assert box["top"] >= 0 and box["bottom"] <= inner[1] + 1, (selector, box, inner)
            assert box["left"] >= 0 and box["right"] <= inner[0] + 1, (selector, box, inner)
        # the panel scrolls its parts, never the page
        assert driver.execute_script("return document.scrollingElement.scrollHeight <= innerHeight + 1")
    finally:
        driver.set_window_size(before["width"], before["height"])


def test_a_units_history_trail_hit_points_and_death(driver, siege, tmp_path):
    replay = load_replay(siege)
    page = opened(driver, siege)
    # the builder bot's trail: where it appeared, then every move
    path = [(1, 3, 1)] + [(i + 1, e.entity_moved.position.x, e.entity_moved.position.y)
                          for i, t in enumerate(replay.turns) for e in t.events
                          if e.WhichOneof("event") == "entity_moved" and e.entity_moved.id == 3]
    builder = page.state("history(3)")
    assert [(s["position"], s["x"], s["y"]) for s in builder["path"]] == path
    page.jump(len(replay.turns))
    page.state("select(3)")
    assert [(t["x"], t["y"]) for t in page.state("overlay()")["trail"]] == [(x, y) for _, x, y in path]

    # B's core: its hit points after every change, and who destroyed it
    hp, expected = 500, [(0, 500)]
    for i, turn in enumerate(replay.turns):
        for e in turn.events:
            if e.WhichOneof("event") == "hp_changed" and e.hp_changed.id == 2:
                hp += e.hp_changed.delta
                expected.append((i + 1, hp))
    core = page.state("history(2)")
    assert [(h["position"], h["hp"]) for h in core["hp"]] == expected
    fell = removal_position(replay, 2)
    death = next(r for r in read_log(siege.with_name("siege.log.jsonl")) if r["event"] == "death" and r["unit"] == 2)
    assert core["death"]["position"] == fell and core["death"]["by"] == death["by"] == 4
    page.state("select(2)")
    page.wait_for(lambda: "Destroyed" in page.state("panelText()")["selection"])
    story = page.state("panelText()")["selection"]
    assert f"Destroyed in round {fell - 1} at (5, 2) by Gunner #4 (team A)" in story
    assert not driver.find_element("id", "hp-chart").get_attribute("hidden")

    # without the match log the killer is the shooter whose shot landed there
    alone = tmp_path / "alone.replay26"
    shutil.copyfile(siege, alone)
    page = opened(driver, alone)
    assert page.state("history(2)")["death"]["by"] == 4


def test_overlays_are_the_rules_shapes(driver, siege):
    replay = load_replay(siege)
    page = opened(driver, siege)
    width, height = replay.map.width, replay.map.height
    page.jump(10)

    def disc(anchor, radius_sq, size=1):
        tiles = set()
        for x in range(width):
            for y in range(height):
                if any((x - anchor[0] - i) ** 2 + (y - anchor[1] - j) ** 2 <= radius_sq
                       for i in range(size) for j in range(size)):
                    tiles.add((x, y))
        return tiles

    cases = [
        # (entity, vision, attack): a gunner's three tiles ahead, vision by kind
        (4, disc((4, 2), 13), {(5, 2), (6, 2), (7, 2)}),
        (3, disc((5, 1), 20), set()),
        (1, disc((1, 1), 36, size=2), set()),
    ]
    for entity, vision, attack in cases:
        page.state(f"select({entity})")
        overlay = page.state("overlay()")
        assert {(t["x"], t["y"]) for t in overlay["vision"]} == vision, entity
        assert {(t["x"], t["y"]) for t in overlay.get("attack", [])} == attack, entity
    page.state("select(3)")
    page.jump(6)
    driver.find_element("id", "show-vision").click()
    assert "vision" not in page.state("overlay()")
    driver.find_element("id", "show-vision").click()


def test_flow_overlay_follows_the_titanium(driver, starters):
    replay = load_replay(starters[0])
    page = opened(driver, starters[0])
    position = 600
    page.jump(position)
    recent = set()
    for turn in replay.turns[position - 50:position]:
        for e in turn.events:
            if e.WhichOneof("event") == "transfers":
                recent |= {((t.__getattribute__("from").x, t.__getattribute__("from").y), (t.to.x, t.to.y))
                           for t in e.transfers.transfers}
    conveyor = next(e for e in page.state("entities()") if e["kind"] == "conveyor"
                    and any((e["x"], e["y"]) in pair for pair in recent))
    page.state(f"select({conveyor['id']})")
    flow = {((f["from"]["x"], f["from"]["y"]), (f["to"]["x"], f["to"]["y"])) for f in page.state("overlay()")["flow"]}
    assert flow and flow <= recent
    assert any((conveyor["x"], conveyor["y"]) in pair for pair in flow)

    # for the guide: a miner's trail and what it sees, half way through
    miners = [e for e in page.state("entities()") if e["kind"] == "builder_bot"]
    walker = max(miners, key=lambda e: len(page.state(f"history({e['id']})")["path"]))
    page.state(f"select({walker['id']})")
    save_doc_image(driver, "viewer-trail-overlay.png", "#selection", block="start")


# ---------------------------------------------------------------------------
# How it ended.

def test_how_it_ended_names_the_destroying_unit_and_the_turning_points(driver, siege):
    replay = load_replay(siege)
    page = opened(driver, siege)
    summary = page.state("summary()")
    fell = removal_position(replay, 2)
    assert summary["headline"] == "Team A won" and summary["condition"] == "core_destroyed"
    assert summary["lines"] == [f"Team B's last core #2 fell in round {fell - 1}, destroyed by Gunner #4 (team A)."]
    assert summary["decider"] == {"position": fell, "unit": 4}

    def first(predicate):
        return next(i + 1 for i, t in enumerate(replay.turns) for e in t.events if predicate(e))
    built = first(lambda e: e.WhichOneof("event") == "entity_state" and e.entity_state.entity.WhichOneof("details") == "gunner")
    hit = first(lambda e: e.WhichOneof("event") == "hp_changed" and e.hp_changed.id == 2)
    stats = [(0, 500, 500)] + [(i + 1, e.team_stats.a.titanium, e.team_stats.b.titanium)
                               for i, t in enumerate(replay.turns) for e in t.events if e.WhichOneof("event") == "team_stats"]
    swings = [(abs((a - b) - (pa - pb)), -p) for (pp, pa, pb), (p, a, b) in zip(stats, stats[1:])]
    lead = -max(swings)[1]
    points = {(p["event"], p["position"], p["unit"]) for p in page.state("turningPoints()")}
    assert points == {("turret", built, 4), ("core-hit", hit, 2), ("lead", lead, 0)}
    # each is a mark on the timeline
    titles = "\n".join(m["title"] for m in page.state("markGroups()"))
    assert all(p["text"] in titles for p in page.state("turningPoints()"))
    driver.find_element("css selector", '#tabs [data-tab="ended"]').click()
    driver.find_element("css selector", "#summary .summary-go").click()
    page.wait_for(lambda: page.state("position") == fell and page.state("selectedId") == 4)
    save_doc_image(driver, "viewer-summary.png", "#summary", block="start")


@pytest.fixture(scope="module")
def idle_match(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("idle")
    write_bot(folder / "idle", (ROOT / "examples" / "bots" / "idle" / "main.py").read_text())
    done = tessar("run", "idle", "idle", "--seed", "4", "--timeout-ms", "0", "--replay", "idle.replay26", cwd=folder)
    assert done.returncode == 0, done.stderr
    return folder / "idle.replay26"


def test_how_it_ended_shows_the_tie_breaks(driver, idle_match):
    replay = load_replay(idle_match)
    page = opened(driver, idle_match)
    summary = page.state("summary()")
    assert summary["condition"] == replay.win_condition == "coinflip"
    rows = {row["name"]: (row["a"], row["b"], row["decided"]) for row in summary["tieBreak"]}
    last = reference_board(replay, len(replay.turns))["teams"]
    assert rows == {
        "titanium_collected": (last[0]["collected"], last[1]["collected"], False),
        "harvesters": (0, 0, False),
        "titanium_stored": (last[0]["titanium"], last[1]["titanium"], False),
        "coinflip": ("", "", True),
    }
    assert summary["headline"] == f"Team {'AB'[replay.winner]} won"


# ---------------------------------------------------------------------------
# Marks on the timeline, timeouts and round numbers.

TIMEOUT_STACK = ['  File "main.py", line 30, in run', "    self.search(c)",
                 '  File "main.py", line 21, in search', "    while True:"]


@pytest.mark.parametrize("round_base", [0, None], ids=["numbered-from-0", "older-log-from-1"])
def test_marks_of_one_round_are_grouped_and_each_is_reached(driver, siege, tmp_path, round_base):
    """Five marks of one round: one group on the timeline, each mark reached
    from its list; the timeout names where the turn was stopped. Rounds are
    labelled as get_current_round() counts them, whichever way the log
    numbers them."""
    replay = tmp_path / "marks.replay26"
    shutil.copyfile(siege, replay)
    logged_round = 10 if round_base == 0 else 11  # round 10 as bots count it
    head = {"event": "match", "seed": 2, "map": "/m/board.map26", "bots": {"A": {"path": "/b/siege/main.py"}}}
    if round_base is not None:
        head["round_base"] = round_base
    unit = {"round": logged_round, "team": "A", "kind": "builder bot"}
    records = [
        head,
        {"event": "timeout", "unit": 3, **unit, "where": "main.py:21 in search", "stack": TIMEOUT_STACK},
        {"event": "crash", "unit": 8, **unit, "stage": "turn", "error": "ValueError", "traceback": "ValueError: x\n"},
        *({"event": "death", "unit": u, **unit, "cause": "shot", "by": 4} for u in (5, 6, 7)),
    ]
    replay.with_name("marks.log.jsonl").write_text("\n".join(json.dumps(r) for r in records) + "\n")
    page = opened(driver, replay)
    problems = [g for g in page.state("markGroups()") if "mark-row-0" in g["className"]]
    assert [(g["round"], g["count"]) for g in problems] == [(11, 5)]
    assert "mark-crash" in problems[0]["className"], "a group shows its most serious mark"
    for mark in page.state("markers()"):
        page.jump(0)
        page.state("select(0)")
        reach_mark(page, mark["event"], mark["unit"])
        page.wait_for(lambda: (page.state("position"), page.state("selectedId")) == (11, mark["unit"]))
    timeout = next(m for m in page.state("markers()") if m["event"] == "timeout")
    assert timeout["title"] == "turn timed out at main.py:21 in search - unit 3 (builder bot), team A, round 10"
    assert timeout["stack"] == "\n".join(TIMEOUT_STACK)
    driver.find_element("css selector", "#markers .mark-row-0").click()
    listed = driver.find_element("css selector", '#mark-list .mark-item[data-event="timeout"]').text
    assert "main.py:21 in search" in listed and "while True:" in listed
    page.state("select(3)")
    page.wait_for(lambda: "TIMEOUT" in page.state("unitLogText()"))
    story = page.state("unitLogText()")
    assert "r10 TIMEOUT turn timed out at main.py:21 in search" in story and 'line 21, in search' in story
    assert page.state("roundLabel") == "Round 10 (11 of %d played)" % page.state("roundCount")
