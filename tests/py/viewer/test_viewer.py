"""The replay viewer: the page it writes, its command line, and what the page
shows in a real headless Chromium, checked against replays decoded with the
official protobuf runtime."""

from __future__ import annotations

import base64
import json
import zlib
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from busy_match import SHOWN_FIELDS, UNIT_KINDS, BusyMatch
from engine import ROOT, load_replay, play, write_bot
from tessar_tools import viewer
from tessar_tools.schema import map_pb2, replay_pb2

ARTIFACTS = ROOT / "build" / "artifacts"
LARGEST_MAP = ROOT / "maps" / "canyon.map26"

BUSY_ROUNDS = 1000
CHECKED = (1, 2, 49, 50, 51, 99, 100, 137, 500, 777, 999, 1000)
STEPPED = range(140, 171)


@pytest.fixture(scope="session")
def busy(tmp_path_factory):
    """A 1000-round busy replay on the largest map, its page, and the board
    expected at the checked rounds."""
    match = BusyMatch(map_pb2.Map.FromString(LARGEST_MAP.read_bytes()), seed=7)
    replay = match.play(BUSY_ROUNDS, keep=set(CHECKED) | set(STEPPED))
    path = tmp_path_factory.mktemp("busy") / "busy.replay26"
    path.write_bytes(replay.SerializeToString())
    return {"replay": path, "page": viewer.write_viewer(path), "match": match}


# ---------------------------------------------------------------------------
# The browser.

class ViewerPage:
    def __init__(self, driver):
        self.driver = driver

    def open(self, page: Path, fragment: str = "") -> float:
        """Loads the page (at an address ending in `fragment`, "#..."); returns
        the seconds until it has drawn its board."""
        if fragment:  # a new fragment alone would not load the page again
            self.driver.get("about:blank")
        started = time.perf_counter()
        self.driver.get(page.resolve().as_uri() + fragment)
        deadline = started + 30
        while not self.driver.execute_script("return !!window.viewerState && (viewerState.ready || !!viewerState.error)"):
            assert time.perf_counter() < deadline, "the page never became ready"
            time.sleep(0.01)
        assert self.state("error") is None
        ready = time.perf_counter() - started
        # a little printed text is inflated just after the page opens
        self.wait_for(lambda: self.state("textsIdle"))
        return ready

    def state(self, expression: str):
        return self.driver.execute_script("return viewerState." + expression)

    def jump(self, position: int) -> None:
        """Drags the round slider to a position."""
        self.driver.execute_script(
            "const s = document.getElementById('slider'); s.value = arguments[0];"
            "s.dispatchEvent(new Event('input'));", position)
        self.wait_for(lambda: self.state("position") == position)

    def press(self, *keys: str) -> None:
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.driver).send_keys(*keys).perform()

    def wait_for(self, condition, timeout=10.0):
        deadline = time.perf_counter() + timeout
        while not condition():
            assert time.perf_counter() < deadline, "timed out waiting for the page"
            time.sleep(0.02)

    def board(self):
        """Entities and team figures as the page holds them."""
        entities = [{k: e[k] for k in SHOWN_FIELDS} for e in self.state("entities()")]
        teams = [{k: t[k] for k in ("titanium", "collected", "ammo", "units")} for t in self.state("teams()")]
        return {"entities": entities, "teams": teams}


@pytest.fixture(scope="session")
def driver():
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service
    browser, chromedriver = shutil.which("chromium"), shutil.which("chromedriver")
    if not (browser and chromedriver):
        pytest.skip("needs chromium and chromedriver (scripts/system-deps --browser)")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                 "--window-size=1400,900", "--force-device-scale-factor=1"):
        options.add_argument(flag)
    chrome = webdriver.Chrome(options=options, service=Service(chromedriver))
    yield chrome
    chrome.quit()


@pytest.fixture(scope="session")
def busy_page(driver, busy):
    page = ViewerPage(driver)
    busy["open_seconds"] = page.open(busy["page"])
    return page


@pytest.fixture
def fresh_busy_page(busy_page, busy):
    """The busy replay's page, reloaded (no selection, paused, at the start)."""
    busy_page.open(busy["page"])
    return busy_page


# ---------------------------------------------------------------------------
# The page file and the command line.

PROTO_SCALARS = {5: "int32", 13: "uint32", 8: "bool", 9: "string"}


def schema_of(*files):
    tables = {}
    for file in files:
        for name, message in file.message_types_by_name.items():
            tables[name] = {
                str(f.number): [f.name, f.message_type.name if f.message_type else PROTO_SCALARS[f.type],
                                *([True] if f.is_repeated else [])]
                for f in message.fields
            }
    return tables


def test_page_reads_the_fields_the_schema_defines(busy_page):
    assert busy_page.state("schema()") == schema_of(replay_pb2.DESCRIPTOR, map_pb2.DESCRIPTOR)


def test_page_is_one_self_contained_file(busy, busy_page):
    html = busy["page"].read_text()
    assert not re.search(r"""\b(src|href)\s*=|url\(|@import|https?://""", html)
    # the whole replay: the printed text is kept apart, in blocks of rounds
    embedded = re.search(r'id="replay-data" data-encoding="deflate">([^<]*)<', html).group(1)
    rest = replay_pb2.Replay.FromString(zlib.decompress(base64.b64decode(embedded)))
    index = json.loads(re.search(r'id="texts-index">([^<]*)<', html).group(1))
    blocks = re.search(r'id="texts-data">([^<]*)<', html).group(1).split(",")
    texts = b"".join(zlib.decompress(base64.b64decode(block)) for block in blocks)
    at = 0
    for turn, lengths in zip(rest.turns, index["lengths"], strict=True):
        outputs = [e.unit_output for e in turn.events if e.WhichOneof("event") == "unit_output"]
        for output, length in zip(outputs, lengths, strict=True):
            output.text = texts[at:at + length].decode("utf-8")
            at += length
    assert at == len(texts)
    assert rest.SerializeToString() == busy["replay"].read_bytes()
    assert busy_page.driver.execute_script("return performance.getEntriesByType('resource').length") == 0


def test_title_is_escaped(tmp_path):
    replay = tmp_path / "<b>&.replay26"
    replay.write_bytes(replay_pb2.Replay(map=map_pb2.Map()).SerializeToString())
    html = viewer.write_viewer(replay).read_text()
    assert "&lt;b&gt;&amp;.replay26" in html and "<b>&" not in html


@pytest.fixture
def idle_replay(tmp_path):
    path = tmp_path / "match.replay26"
    outcome = play(ROOT / "maps" / "default.map26", path)
    assert outcome.status == 0, outcome.stderr
    return path


CLI_CASES = [
    # (arguments after PATH, page written relative to the replay's folder, browser opened)
    ([], "match.html", True),
    (["--no-open"], "match.html", False),
    (["--out", "{dir}/elsewhere.html", "--no-open"], "elsewhere.html", False),
]


@pytest.mark.parametrize("extra, written, opened", CLI_CASES)
def test_run_writes_the_page_and_opens_it(idle_replay, monkeypatch, extra, written, opened):
    import argparse
    urls = []
    monkeypatch.setattr(viewer.webbrowser, "open", urls.append)
    parser = argparse.ArgumentParser()
    viewer.add_arguments(parser)
    args = parser.parse_args([str(idle_replay)] + [a.format(dir=idle_replay.parent) for a in extra])
    assert viewer.run(args) == 0
    page = idle_replay.parent / written
    assert "replay-data" in page.read_text()
    assert urls == ([page.resolve().as_uri()] if opened else [])


@pytest.mark.parametrize("content, complaint", [
    (None, "No such file"),
    (b"\xff\xff\xff", "is not a replay file"),
    (replay_pb2.Replay(win_condition="timeout").SerializeToString(), "holds no map"),
])
def test_run_refuses_what_is_not_a_replay(tmp_path, capsys, content, complaint):
    path = tmp_path / "bad.replay26"
    if content is not None:
        path.write_bytes(content)
    assert viewer.main([str(path), "--no-open"]) == 1
    assert complaint in capsys.readouterr().err
    assert not (tmp_path / "bad.html").exists()


def test_module_runs_on_its_own(idle_replay):
    done = subprocess.run([sys.executable, "-m", "tessar_tools.viewer", str(idle_replay), "--no-open"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert (idle_replay.parent / "match.html").is_file()


def test_serve_answers_with_the_page_on_loopback(idle_replay):
    page = viewer.write_viewer(idle_replay)
    server = viewer.make_server(page, 0)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        host, port = server.server_address
        assert host == "127.0.0.1"
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as answer:
            assert answer.read() == page.read_bytes()
        with pytest.raises(urllib.error.HTTPError) as missing:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/other.js", timeout=10)
        assert missing.value.code == 404
    finally:
        server.shutdown()
        server.server_close()


def test_wheel_ships_the_page_assets():
    folder = Path(viewer.__file__).parent
    shipped = {p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file()}
    assert {"page.html", "viewer.css", *viewer.SCRIPTS} <= shipped


# ---------------------------------------------------------------------------
# The busy replay in the browser.

@pytest.mark.parametrize("position", [0, *CHECKED, 51, 1, 0])
def test_board_after_a_round_matches_the_replay(busy_page, busy, position):
    busy_page.jump(position)
    expected = busy["match"].expected[position]
    assert busy_page.board() == expected
    # the newest building (a core before anything is built) stands where it should
    building = max((e for e in expected["entities"] if e["kind"] != "builder_bot"), key=lambda e: e["id"])
    assert busy_page.state(f"buildingAt({building['x']}, {building['y']})")["id"] == building["id"]


def test_stepping_forward_and_back_gives_the_same_boards(busy_page, busy):
    from selenium.webdriver.common.keys import Keys
    expected = busy["match"].expected
    busy_page.jump(STEPPED[0])
    for position in STEPPED[1:]:  # crosses a snapshot boundary
        busy_page.press(Keys.ARROW_RIGHT)
        assert busy_page.state("position") == position
        assert busy_page.board() == expected[position], position
    for position in reversed(STEPPED[:-1]):
        busy_page.press(Keys.ARROW_LEFT)
        assert busy_page.board() == expected[position], position
    from selenium.webdriver.common.action_chains import ActionChains
    ActionChains(busy_page.driver).key_down(Keys.SHIFT).send_keys(Keys.ARROW_RIGHT).key_up(Keys.SHIFT).perform()
    assert busy_page.board() == expected[STEPPED[10]]


def test_playing_to_the_end_reaches_the_last_board(fresh_busy_page, busy):
    page = fresh_busy_page
    page.jump(900)
    page.press("+", "+", "+")  # 15/s -> 120/s
    assert page.state("speed") == 120
    page.driver.find_element("id", "play").click()
    assert page.state("playing")
    page.wait_for(lambda: not page.state("playing"), timeout=20)
    assert page.state("position") == BUSY_ROUNDS
    assert page.board() == busy["match"].expected[BUSY_ROUNDS]


KEY_CASES = [
    # (keys held, key pressed, position reached from 500, playing afterwards)
    ((), "ARROW_RIGHT", 501, False),
    ((), "ARROW_LEFT", 499, False),
    (("SHIFT",), "ARROW_RIGHT", 510, False),
    (("SHIFT",), "ARROW_LEFT", 490, False),
    ((), "HOME", 0, False),
    ((), "END", BUSY_ROUNDS, False),
    ((), "SPACE", None, True),
]


@pytest.mark.parametrize("held, key, reached, playing", KEY_CASES, ids=[" ".join((*c[0], c[1])) for c in KEY_CASES])
def test_keyboard_shortcuts(busy_page, held, key, reached, playing):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    busy_page.jump(500)
    busy_page.driver.find_element("id", "first").click()  # focus on a button must not matter
    busy_page.jump(500)
    chain = ActionChains(busy_page.driver)
    for modifier in held:
        chain.key_down(getattr(Keys, modifier))
    chain.send_keys(getattr(Keys, key))
    for modifier in held:
        chain.key_up(getattr(Keys, modifier))
    chain.perform()
    assert busy_page.state("playing") == playing
    if reached is not None:
        assert busy_page.state("position") == reached
    if playing:
        busy_page.press(Keys.SPACE)
        assert not busy_page.state("playing")


def test_round_shows_its_shots_throws_heals_and_outputs(busy_page, busy):
    for position in (137, 500):
        busy_page.jump(position)
        happened = busy["match"].happenings[position]
        shown = busy_page.state("round()")

        def pairs(items, a="from", b="to"):
            return sorted(((i[a]["x"], i[a]["y"]), (i[b]["x"], i[b]["y"])) for i in items)
        assert pairs(shown["shots"]) == sorted(happened["shots"])
        assert pairs(shown["fired"]) == sorted(happened["fired"])
        assert pairs(shown["heals"]) == sorted(happened["heals"])
        assert pairs(shown["throws"]) == sorted(happened["throws"])
        outputs = {int(i): (o["text"], o["timedOut"]) for i, o in shown["outputs"].items()}
        assert outputs == happened["outputs"]


def tile_offset(page, x, y):
    """Offset of a tile's centre from the board canvas's centre, in CSS pixels."""
    g = page.state("geometry()")
    canvas = page.driver.find_element("id", "board")
    return (round(g["originX"] + (x + 0.5) * g["tile"] - canvas.size["width"] / 2),
            round(g["originY"] + (y + 0.5) * g["tile"] - canvas.size["height"] / 2)), canvas


def test_hover_describes_the_tile_and_a_click_shows_printed_text(fresh_busy_page, busy):
    from selenium.webdriver.common.action_chains import ActionChains
    page = fresh_busy_page
    page.jump(500)
    happened = busy["match"].happenings[500]
    expected = busy["match"].expected[500]["entities"]
    conveyor = next(e for e in expected if e["kind"] == "conveyor" and e["item"] is not None)
    (dx, dy), canvas = tile_offset(page, conveyor["x"], conveyor["y"])
    ActionChains(page.driver).move_to_element_with_offset(canvas, dx, dy).perform()
    tooltip = page.state("panelText()")["tooltip"]
    assert f"({conveyor['x']}, {conveyor['y']})" in tooltip
    assert f"Conveyor #{conveyor['id']}, team {'AB'[conveyor['team']]}, hp {conveyor['hp']}/20" in tooltip
    assert f"holding titanium #{conveyor['item']}" in tooltip

    talker = next(e for e in expected if e["kind"] == "builder_bot" and happened["outputs"].get(e["id"], ("",))[0])
    (dx, dy), canvas = tile_offset(page, talker["x"], talker["y"])
    ActionChains(page.driver).move_to_element_with_offset(canvas, dx, dy).click().perform()
    assert page.state("selectedId") == talker["id"]
    assert happened["outputs"][talker["id"]][0].strip() in page.state("panelText()")["selection"]
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    page.driver.save_screenshot(str(ARTIFACTS / "viewer-selected-unit.png"))


def test_open_time_and_frame_rate_on_the_largest_map(busy_page, busy):
    page = busy_page
    opened = page.open(busy["page"])
    in_page = page.state("openMs")
    page.jump(100)
    page.press("+", "+")  # 15/s -> 60/s: one round per frame at 60 Hz
    page.press(" ")
    time.sleep(4)
    page.press(" ")
    frames = page.state("frameStats()")
    size = busy["page"].stat().st_size / 1e6
    print(f"\nviewer: {BUSY_ROUNDS}-round busy replay on canyon 40x30, page {size:.1f} MB:"
          f" opened in {opened * 1000:.0f} ms (page's own clock: {in_page:.0f} ms);"
          f" playing at 60 rounds/s: {frames['fps']:.1f} fps over {frames['count']} frames,"
          f" {frames['workMs'] / max(1, frames['count']):.2f} ms of work per frame"
          f" (worst {frames['worstWorkMs']:.1f} ms)")
    assert opened < 10 and frames["count"] > 0


def test_screenshot_of_a_busy_round(busy_page):
    busy_page.jump(500)
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    shot = ARTIFACTS / "viewer-busy-round-500.png"
    assert busy_page.driver.save_screenshot(str(shot))
    assert shot.stat().st_size > 10_000


# ---------------------------------------------------------------------------
# A real match.

BUSY_BOT = """
    from tessar import Direction, EntityType, Position

    CARDINALS = (Direction.NORTH, Direction.EAST, Direction.SOUTH, Direction.WEST)


    class Player:
        def run(self, c):
            kind = c.get_entity_type()
            here = c.get_position()
            tick = c.get_current_round() + c.get_id()
            if kind is EntityType.CORE:
                if c.get_current_round() == 120 and c.get_team().value == "A":
                    c.resign("seen enough")
                for dx, dy in ((2, 0), (-1, 1), (0, 2), (1, -1), (2, 1), (-1, 0)):
                    target = Position(here.x + dx, here.y + dy)
                    if c.can_spawn(target):
                        c.spawn_builder(target)
                        print("spawned a builder at", target.x, target.y)
                        break
            elif kind is EntityType.BUILDER_BOT:
                heading = CARDINALS[(tick // 3) % 4]
                if c.can_move(heading):
                    c.move(heading)
                for d in CARDINALS:
                    target = Position(here.x + d.dx, here.y + d.dy)
                    if c.can_build_harvester(target):
                        c.build_harvester(target)
                        break
                    if c.can_build_conveyor(target, heading):
                        c.build_conveyor(target, heading)
                        break
                print(f"builder {c.get_id()} near {here.x},{here.y}")
"""


def reference_board(replay, position):
    """The board after `position` rounds, rebuilt in Python from the decoded replay."""
    entities = {core.id: {"id": core.id, "team": core.team, "kind": "core", "x": core.position.x,
                          "y": core.position.y, "hp": 500} for core in replay.map.cores}
    teams = [{"titanium": 500, "collected": 0, "ammo": 0} for _ in range(2)]
    for turn in replay.turns[:position]:
        for event in turn.events:
            kind = event.WhichOneof("event")
            if kind == "entity_state":
                e = event.entity_state.entity
                entities[e.id] = {"id": e.id, "team": e.team, "kind": e.WhichOneof("details"),
                                  "x": e.position.x, "y": e.position.y, "hp": e.hp}
            elif kind == "entity_moved":
                entities[event.entity_moved.id].update(x=event.entity_moved.position.x, y=event.entity_moved.position.y)
            elif kind == "entity_removed":
                del entities[event.entity_removed.id]
            elif kind == "hp_changed":
                entities[event.hp_changed.id]["hp"] += event.hp_changed.delta
            elif kind == "team_stats":
                for team, stats in zip(teams, (event.team_stats.a, event.team_stats.b)):
                    team.update(titanium=stats.titanium, collected=stats.titanium_collected, ammo=stats.ammo)
    for i, team in enumerate(teams):
        team["units"] = sum(1 for e in entities.values() if e["team"] == i and e["kind"] in UNIT_KINDS)
    return {"entities": sorted(entities.values(), key=lambda e: e["id"]), "teams": teams}


def test_real_match_replay(tmp_path, busy_page):
    bot = write_bot(tmp_path / "bot", BUSY_BOT)
    replay_path = tmp_path / "real.replay26"
    outcome = play(LARGEST_MAP, replay_path, player_a=bot, player_b=bot)
    assert outcome.status == 0, outcome.stderr
    replay = load_replay(replay_path)
    kinds = {e.entity_state.entity.WhichOneof("details") for t in replay.turns for e in t.events
             if e.WhichOneof("event") == "entity_state"}
    assert {"builder_bot", "conveyor"} <= kinds, "the bot should have spawned and built"

    busy_page.open(viewer.write_viewer(replay_path))
    rounds = len(replay.turns)
    assert busy_page.state("roundCount") == rounds
    assert "seen enough" in busy_page.driver.find_element("id", "result").text
    for position in (0, 1, 30, rounds // 2, rounds - 1, rounds, 30):
        busy_page.jump(position)
        shown = busy_page.board()
        expected = reference_board(replay, position)
        assert shown["teams"] == expected["teams"], position
        keys = ("id", "team", "kind", "x", "y", "hp")
        assert [{k: e[k] for k in keys} for e in shown["entities"]] == expected["entities"], position


# ---------------------------------------------------------------------------
# The match log beside the replay.

# The match log's own scenario, printing every turn and cut short: A's core
# (1) spawns builder bot 3, which builds launcher 4 and shoots it down, then
# raises in round 31; the launcher spins out its turn in round 4; the core
# resigns in round 41.
LOGGED_BOT = """\
import sys
from tessar import EntityType, Position


class Player:
    def run(self, c):
        r = c.get_current_round()
        kind = c.get_entity_type()
        if kind is EntityType.CORE:
            if r == 0:
                c.spawn_builder(Position(3, 1))
            elif r == 40:
                c.resign("done")
        elif kind is EntityType.BUILDER_BOT:
            print("builder turn", r)
            if r == 1:
                print("builder says hello", file=sys.stderr)
                c.build_launcher(Position(4, 1))
            elif c.can_fire(Position(4, 1)):
                c.fire(Position(4, 1))
            elif r == 30:
                {}["missing"]
        elif kind is EntityType.LAUNCHER and r == 3:
            while True:
                pass
"""


@pytest.fixture(scope="module")
def logged(tmp_path_factory) -> Path:
    """A replay and its match log from a real `tessar run`, and the page."""
    from engine import CORES_APART as LOGGED_BOARD, write_map
    folder = tmp_path_factory.mktemp("logged")
    write_map(folder / "board.map26", LOGGED_BOARD)
    write_bot(folder / "noisy", LOGGED_BOT)
    write_bot(folder / "idle", (ROOT / "examples" / "bots" / "idle" / "main.py").read_text())
    done = subprocess.run([sys.executable, "-m", "tessar_tools", "run", "noisy", "idle", "--map", "board.map26",
                           "--seed", "5", "--timeout-ms", "300", "--source", "--replay", "out/m.replay26"],
                          cwd=folder, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return folder / "out" / "m.replay26"


def save_doc_image(driver, name: str, show: str, width: int = 1100, height: int = 700, block: str = "end") -> Path:
    """A screenshot for the docs, at a size that keeps the file small, with
    the element `show` (a CSS selector) scrolled into view. It goes to the
    build artifacts, so that a test run leaves the checkout as it was; with
    TESSAR_DOC_IMAGES=1 in the environment it replaces the docs' image."""
    folder = ROOT / "docs" / "img" if os.environ.get("TESSAR_DOC_IMAGES") == "1" else ARTIFACTS
    shot = folder / name
    shot.parent.mkdir(parents=True, exist_ok=True)
    before = driver.get_window_size()
    driver.set_window_size(width, height)
    try:
        time.sleep(0.3)  # let the page lay itself out again
        driver.execute_script("document.querySelector(arguments[0]).scrollIntoView({block: arguments[1]})", show, block)
        assert driver.save_screenshot(str(shot))
    finally:
        driver.set_window_size(before["width"], before["height"])
    return shot


def reach_mark(page: ViewerPage, event: str, unit: int) -> None:
    """Clicks a log mark as a user would: its group on the timeline, then,
    when the group holds several marks, the mark in the list it opens."""
    mark = next(m for m in page.state("markers()") if m["event"] == event and m["unit"] == unit)
    group = next(g for g in page.driver.find_elements("css selector", "#markers .mark-group")
                 if mark["title"] in g.get_attribute("title").split("\n"))
    group.click()
    if int(group.get_attribute("data-count")) > 1:
        page.driver.find_element(
            "css selector", f'#mark-list .mark-item[data-event="{event}"][data-unit="{unit}"]').click()


def test_log_shows_header_markers_and_the_traceback_on_click(driver, logged):
    page = ViewerPage(driver)
    page.open(viewer.write_viewer(logged))
    assert page.state("matchInfo()") == "noisy (A) vs idle (B) \u00b7 seed 5 \u00b7 map board.map26"
    markers = {(m["event"], m["round"], m["unit"]) for m in page.state("markers()")}
    assert {("timeout", 4, 4), ("crash", 31, 3), ("death", 31, 3)} <= markers
    assert any(m[0] == "death" and m[2] == 4 for m in markers), "the launcher shot down"

    reach_mark(page, "crash", 3)
    page.wait_for(lambda: page.state("position") == 31 and page.state("selectedId") == 3)
    story = page.state("unitLogText()")
    assert "Traceback (most recent call last):" in story and "KeyError: 'missing'" in story
    assert "builder says hello" in story and "builder turn 5" in story  # stderr and stdout, all rounds
    save_doc_image(driver, "viewer-crash.png", "#log-entries .log-crash")

    search = driver.find_element("id", "log-search")
    search.send_keys("hello")
    page.wait_for(lambda: "builder turn" not in page.state("unitLogText()"))
    assert "builder says hello" in page.state("unitLogText()")
    assert page.state("position") == 31, "typing in the search box does not step the rounds"

    # the timed-out launcher is the slowest turn, in its fourth round (round 3)
    assert "unit 4 (team A) round 3:" in page.state("slowestText()").splitlines()[1]


def test_page_shows_a_hand_written_log_safely(tmp_path, driver, idle_replay):
    """Bot text that looks like markup stays text; half a last line and lines
    from older logs (stderr naming no unit) do not stop the page."""
    log = [
        {"event": "match", "seed": 9, "map": "/maps/x.map26", "bots": {"A": {"path": "/b/alpha/main.py"},
                                                                      "B": {"path": "/b/beta/"}}},
        {"event": "stderr", "text": "an old line\n"},
        {"event": "stderr", "round": 2, "unit": 1, "team": "A", "text": "</script><b>bold</b>\n"},
        {"event": "crash", "round": 3, "unit": 1, "team": "A", "kind": "core", "stage": "turn",
         "error": "ValueError", "traceback": "Traceback (most recent call last):\nValueError: <img src=x>\n"},
        {"event": "turn_times", "round": 2, "micros": {"1": 1500, "2": 20}},
    ]
    text = "\n".join(json.dumps(r) for r in log) + '\n{"event": "resu'
    (idle_replay.parent / "match.log.jsonl").write_text(text)
    html = viewer.write_viewer(idle_replay).read_text()
    assert "<b>bold" not in html and "<img" not in html
    page = ViewerPage(driver)
    page.open(idle_replay.parent / "match.html")
    assert page.state("matchInfo()") == "alpha (A) vs beta (B) \u00b7 seed 9 \u00b7 map x.map26"
    assert [(m["event"], m["round"], m["unit"]) for m in page.state("markers()")] == [("crash", 3, 1)]
    reach_mark(page, "crash", 1)
    page.wait_for(lambda: page.state("selectedId") == 1)
    story = page.state("unitLogText()")
    assert "</script><b>bold</b>" in story and "ValueError: <img src=x>" in story
    assert driver.execute_script("return document.querySelectorAll('#log-entries b, #log-entries img').length") == 0
    assert "an old line" in driver.find_element("id", "general-log").text
    assert "unit 1 (team A) round 1: 1.5 ms" in page.state("slowestText()")


def test_page_without_a_log_shows_no_log_parts(busy_page, busy):
    busy_page.open(busy["page"])
    assert busy_page.state("markers()") == [] and busy_page.state("matchInfo()") == ""
    assert busy_page.state("slowestText()") == ""


INDICATOR_CASES = ["all", "A", "B", "selected", "none"]


@pytest.mark.parametrize("choice", INDICATOR_CASES)
def test_indicators_filter_by_team_and_unit(busy_page, busy, choice):
    from selenium.webdriver.support.ui import Select
    replay = load_replay(busy["replay"])

    def dots(position):
        return sum(e.WhichOneof("event") == "indicator_dot" for e in replay.turns[position - 1].events)
    position = max(STEPPED, key=dots)  # a round whose board the test knows
    busy_page.jump(position)
    shown = busy_page.state("round()")
    teams = {e["id"]: e["team"] for e in busy["match"].expected[position]["entities"]}
    ids = sorted({d["id"] for d in shown["dots"]})
    assert len(ids) >= 2, "the busy round draws dots"
    busy_page.driver.execute_script("viewerState; document.getElementById('indicators').value = arguments[0];"
                                    "document.getElementById('indicators').dispatchEvent(new Event('change'));",
                                    choice)
    kept = {
        "all": lambda i: True, "none": lambda i: False,
        "A": lambda i: teams.get(i) == 0, "B": lambda i: teams.get(i) == 1,
        "selected": lambda i: i == busy_page.state("selectedId"),
    }[choice]
    assert sorted(set(busy_page.state("shownIndicators()")["dots"])) == [i for i in ids if kept(i)]
    Select(busy_page.driver.find_element("id", "indicators")).select_by_value("all")


def test_wheel_zooms_at_the_pointer_and_dragging_pans(fresh_busy_page):
    from selenium.webdriver.common.action_chains import ActionChains
    page = fresh_busy_page
    before = page.state("geometry()")
    canvas = page.driver.find_element("id", "board")
    px, py = canvas.size["width"] // 2 + 10, canvas.size["height"] // 2 - 10
    for _ in range(3):
        page.driver.execute_script(
            "arguments[0].dispatchEvent(new WheelEvent('wheel', {deltaY: -100, clientX: arguments[1], clientY: arguments[2], bubbles: true, cancelable: true}))",
            canvas, canvas.rect["x"] + px, canvas.rect["y"] + py)
    zoomed = page.state("geometry()")
    assert zoomed["tile"] > before["tile"] * 1.5
    # the point under the pointer stays under it (the board, kept filling
    # the canvas, cannot leave a margin, so the pointer is near the middle)
    def under_pointer(g):
        return ((px - g["originX"]) / g["tile"], (py - g["originY"]) / g["tile"])
    assert under_pointer(zoomed) == pytest.approx(under_pointer(before), abs=0.1)
    ActionChains(page.driver).move_to_element_with_offset(canvas, 0, 0).click_and_hold() \
        .move_by_offset(60, 40).release().perform()
    panned = page.state("geometry()")
    assert (panned["originX"] - zoomed["originX"], panned["originY"] - zoomed["originY"]) == (60, 40)
    assert page.state("selectedId") == 0, "a drag selects nothing"
    page.driver.execute_script("arguments[0].dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))", canvas)
    assert page.state("geometry()") == before
