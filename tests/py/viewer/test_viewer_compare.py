"""The viewer beyond one page of one replay, in headless Chromium: two
replays side by side (`tessar replay view A B`), links to a round and a
unit, the page inline in a notebook, and replays of heavy printers."""

from __future__ import annotations

import shutil
import sys
import time

import pytest

from busy_match import BusyMatch
from engine import ROOT, load_replay
from test_viewer import ViewerPage, driver, reference_board, save_doc_image  # noqa: F401 (fixture)
from test_viewer_story import opened, siege, starters, tessar  # noqa: F401 (fixtures)
from tessar_tools import viewer
from tessar_tools.schema import map_pb2


def first_different_round(first, second) -> int | None:
    for number in range(max(len(first.turns), len(second.turns))):
        if number >= min(len(first.turns), len(second.turns)):
            return number + 1
        if first.turns[number].SerializeToString() != second.turns[number].SerializeToString():
            return number + 1
    return None


def test_two_starter_versions_side_by_side(driver, starters):
    four, three = starters
    done = tessar("replay", "view", four.name, three.name, "--no-open", cwd=four.parent)
    assert done.returncode == 0, done.stderr
    page = ViewerPage(driver)
    page.open(four.parent / "four-vs-three.html")
    first, second = load_replay(four), load_replay(three)
    parting = first_different_round(first, second)
    assert parting is not None and page.state("diverge") == parting
    assert page.state("sideCount") == 2
    assert page.state("roundCount") == max(len(first.turns), len(second.turns))
    assert any("mark-diverge" in g["className"] and g["round"] == parting for g in page.state("markGroups()"))
    assert f"They part in round {parting - 1}" in page.state("compareText()")

    def figures(replay, position):
        teams = reference_board(replay, min(position, len(replay.turns)))["teams"]
        return [(t["titanium"], t["collected"], t["ammo"], t["units"]) for t in teams]
    for position in (parting - 1, parting + 40, page.state("roundCount")):
        page.jump(position)
        rows = page.state("compareRows()")
        shown = {(row["team"], row["label"]): (row["first"], row["second"], row["delta"]) for row in rows}
        for team, (a, b) in enumerate(zip(figures(first, position), figures(second, position))):
            for label, x, y in zip(("Stored titanium", "Collected titanium", "Ammunition", "Units"), a, b):
                assert shown[("AB"[team], label)] == (x, y, y - x), (position, team, label)
        if position == parting - 1:
            assert all(row["delta"] == 0 for row in rows)
            assert page.state("entities(0)") == page.state("entities(1)")
    ended = page.state("summary()")["text"]
    assert "four.replay26" in ended and "three.replay26" in ended, "how each of the two ended"
    page.jump(parting + 150)
    save_doc_image(driver, "viewer-compare.png", "#compare", width=1300, height=760, block="start")


def test_side_by_side_refuses_other_maps_and_tells_equal_replays(driver, siege, starters):
    four = starters[0]
    done = tessar("replay", "view", str(four), str(siege), "--no-open", cwd=four.parent)
    assert done.returncode == 1 and "are not replays of the same map" in done.stderr
    page = opened(driver, four, other=four)
    assert page.state("diverge") is None
    assert "The two replays are the same in every round." in page.state("compareText()")


# ---------------------------------------------------------------------------
# Links and notebooks.

def test_link_opens_a_round_and_a_unit_and_follows_the_view(driver, siege):
    page = opened(driver, siege, "#round=40&unit=3")
    assert (page.state("position"), page.state("selectedId")) == (41, 3)
    assert page.state("roundLabel").startswith("Round 40 ")
    page.state("select(4)")
    page.jump(20)
    page.wait_for(lambda: driver.execute_script("return location.hash") == "#round=19&unit=4")
    driver.execute_script("location.hash = '#round=5&unit=1'")
    page.wait_for(lambda: (page.state("position"), page.state("selectedId")) == (6, 1))
    driver.execute_script("location.hash = '#round=abc&unit=-3'")  # nonsense moves nothing
    time.sleep(0.2)
    assert (page.state("position"), page.state("selectedId")) == (6, 1)


def test_notebook_renders_the_replay_inline_without_jupyter(driver, siege, tmp_path):
    assert "IPython" not in sys.modules and "ipykernel" not in sys.modules
    shown = viewer.notebook(siege, round=30, unit=4, height=500)
    cell = shown._repr_html_()
    assert cell.startswith("<iframe srcdoc=") and 'sandbox="allow-scripts"' in cell and "height: 500px" in cell
    host = tmp_path / "notebook.html"
    host.write_text(f"<!DOCTYPE html><html><body><h1>a notebook</h1>{cell}</body></html>")
    driver.get(host.as_uri())
    driver.switch_to.frame(driver.find_element("tag name", "iframe"))
    try:
        page = ViewerPage(driver)
        page.wait_for(lambda: driver.execute_script("return !!window.viewerState && viewerState.ready"))
        assert page.state("error") is None
        assert (page.state("position"), page.state("selectedId")) == (31, 4)
        assert page.state("summary()")["condition"] == "core_destroyed"
    finally:
        driver.switch_to.default_content()


# ---------------------------------------------------------------------------
# Heavy printers.

def test_heavy_printing_replay_opens_and_shows_its_text_when_asked(driver, tmp_path):
    match = BusyMatch(map_pb2.Map.FromString((ROOT / "maps" / "canyon.map26").read_bytes()), seed=3)
    replay = match.play(300, keep=set())
    line = "a heavy printer's line of debugging output, over and over\n"
    outputs = [(n, e.unit_output) for n, t in enumerate(replay.turns) for e in t.events
               if e.WhichOneof("event") == "unit_output"]
    for number, output in outputs[::3]:
        output.text = f"round {number} unit {output.id}\n" + line * 250 + "\u00e9nd \u2713\n"
    path = tmp_path / "heavy.replay26"
    path.write_bytes(replay.SerializeToString())
    page_file = viewer.write_viewer(path)
    assert page_file.stat().st_size < path.stat().st_size / 10, "printed text is embedded deflated"
    page = ViewerPage(driver)
    seconds = page.open(page_file)
    print(f"\nheavy replay {path.stat().st_size / 1e6:.0f} MB, page {page_file.stat().st_size / 1e6:.1f} MB: opened in {seconds:.2f} s")
    number, output = outputs[3 * 100]
    page.jump(number + 1)
    page.state(f"select({output.id})")
    page.wait_for(lambda: page.state(f"round().outputs[{output.id}].text") is not None)
    assert page.state(f"round().outputs[{output.id}].text") == output.text
    page.wait_for(lambda: "more characters" in page.state("unitLogText()"))
    story = page.state("unitLogText()")
    assert f"r{number} out round {number} unit {output.id}" in story
    assert story.count(line.strip()) < 50 * len([o for n, o in outputs[::3] if o.id == output.id]), "long entries are cut"


def test_printed_markup_stays_text(driver, tmp_path):
    """A bot's printed text reaches the page as text: it can neither close
    the page's script elements nor become markup."""
    match = BusyMatch(map_pb2.Map.FromString((ROOT / "maps" / "default.map26").read_bytes()), seed=5)
    replay = match.play(20, keep=set())
    number, output = next((n, e.unit_output) for n, t in enumerate(replay.turns) for e in t.events
                          if e.WhichOneof("event") == "unit_output")
    output.text = "</script><img src=x onerror=alert(1)><b>bold</b>\n"
    path = tmp_path / "markup.replay26"
    path.write_bytes(replay.SerializeToString())
    html = viewer.write_viewer(path).read_text()
    assert "<img src=x" not in html and "<b>bold" not in html
    page = ViewerPage(driver)
    page.open(path.with_suffix(".html"))
    page.jump(number + 1)
    page.state(f"select({output.id})")
    page.wait_for(lambda: "</script><img" in page.state("panelText()")["selection"])
    assert driver.execute_script("return document.querySelectorAll('#panel img, #panel b').length") == 0
