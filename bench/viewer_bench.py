"""How fast the replay viewer opens a large replay and follows the slider.

    .venv/bin/python bench/viewer_bench.py [--mb N] [REPLAY]

Without REPLAY it writes one: the tests' scripted 1000-round busy match on
the largest map, whose units print lines of text every turn until the file
is about N MB (default 369, a bot printing 2000 lines per unit per turn).
Then, in headless Chromium: the seconds `tessar replay view` takes to write
the page, the seconds from loading the page to its first drawn board (by the
test's clock and by the page's own), the slowest of 40 jumps of the slider
to random rounds, and the seconds until a printing unit's log is listed.
The same is measured in the same run for the busy match printing nothing
(the baseline): `open_ratio` is the heavy page's open time over the quiet
one's, which the machine's load affects far less than the seconds. Nothing
is asserted; the last line is a JSON object with the figures.
"""
from __future__ import annotations

import argparse
import json
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "py"))

from busy_match import BusyMatch  # noqa: E402
from tessar_tools import viewer  # noqa: E402
from tessar_tools.schema import map_pb2, replay_pb2  # noqa: E402


def heavy_replay(path: Path, megabytes: int) -> None:
    """The busy match, its units printing until the replay is about that big
    (0: printing nothing)."""
    match = BusyMatch(map_pb2.Map.FromString((ROOT / "maps" / "canyon.map26").read_bytes()), seed=7)
    replay = match.play(1000, keep=set())
    outputs = [e.unit_output for t in replay.turns for e in t.events if e.WhichOneof("event") == "unit_output"]
    per_output = megabytes * 1_000_000 // max(1, len(outputs))
    if not megabytes:
        outputs = []
    line = "debug: scanning for ore near the core, heading east\n"
    for i, output in enumerate(outputs):
        output.text = f"turn {i}\n" + line * max(1, per_output // len(line))
    path.write_bytes(replay.SerializeToString())


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,900"):
        options.add_argument(flag)
    return webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))


def wait(driver, script: str, limit: float = 300) -> float:
    started = time.perf_counter()
    while not driver.execute_script("return " + script):
        if time.perf_counter() - started > limit:
            raise TimeoutError(script)
        time.sleep(0.005)
    return time.perf_counter() - started


def measure(path: Path, folder: Path) -> dict:
    started = time.perf_counter()
    page = viewer.write_viewer(path, folder / (path.stem + ".html"))
    written = time.perf_counter() - started
    driver = browser()
    try:
        started = time.perf_counter()
        driver.get(page.as_uri())
        wait(driver, "!!window.viewerState && (viewerState.ready || !!viewerState.error)")
        opened = time.perf_counter() - started
        error = driver.execute_script("return viewerState.error")
        in_page = driver.execute_script("return viewerState.openMs")
        rounds = driver.execute_script("return viewerState.roundCount")
        rng = random.Random(1)
        worst = 0.0
        for _ in range(40):
            target = rng.randrange(rounds + 1)
            started = time.perf_counter()
            driver.execute_script("const s = document.getElementById('slider'); s.value = arguments[0];"
                                  "s.dispatchEvent(new Event('input'));", target)
            wait(driver, f"viewerState.position === {target} && (viewerState.drawnPosition ?? {target}) === {target}")
            worst = max(worst, time.perf_counter() - started)
        ids = [e["id"] for e in driver.execute_script("return viewerState.entities()") if e["kind"] == "builder_bot"]
        started = time.perf_counter()
        if ids and driver.execute_script("return !!viewerState.select"):
            driver.execute_script(f"viewerState.select({ids[0]})")
            wait(driver, "viewerState.unitLogText().length > 0 && !viewerState.unitLogText().includes('loading')")
        unit_log = time.perf_counter() - started
    finally:
        driver.quit()
    return {
        "replay_mb": round(path.stat().st_size / 1e6, 1), "page_mb": round(page.stat().st_size / 1e6, 1),
        "write_s": round(written, 2), "open_s": round(opened, 2),
        "open_in_page_s": round(in_page / 1000, 2) if in_page else None,
        "worst_jump_s": round(worst, 3), "unit_log_s": round(unit_log, 2), "error": error,
    }


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("replay", nargs="?")
    parser.add_argument("--mb", type=int, default=369)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        path = Path(args.replay) if args.replay else folder / "heavy.replay26"
        if not args.replay:
            heavy_replay(path, args.mb)
        quiet = folder / "quiet.replay26"
        heavy_replay(quiet, 0)
        figures = measure(path, folder)
        baseline = measure(quiet, folder)
        figures["quiet"] = baseline
        figures["open_ratio"] = round(figures["open_s"] / max(1e-9, baseline["open_s"]), 2)
        print(json.dumps(figures))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
