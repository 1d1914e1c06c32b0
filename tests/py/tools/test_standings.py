"""Standings that explain: a tournament with a bot that times out and one
that raises shows who beat whom, on which map, and what went wrong, in the
terminal, results.json, the CSV files and the HTML index of the replays."""

import csv
import json
import re
import subprocess
import sys
from datetime import datetime

import pytest

from engine import IDLE_BOT, write_bot
from tessar_tools.maps import maptool
from tessar_tools.tournament.results import explain
from tessar_tools.tournament.store import MatchRow

TINY = "AA......\nAA......\n........\n......BB\n......BB\n"
# Spins through every tenth turn: cut short by the turn's time limit.
SPINNER = """
class Player:
    def __init__(self):
        self.turn = 0

    def run(self, controller):
        self.turn += 1
        if self.turn % 10 == 0:
            while True:
                pass
"""
# Raises on its fifth turn: the core is removed, and the bot loses.
QUITTER = """
class Player:
    def __init__(self):
        self.turn = 0

    def run(self, controller):
        self.turn += 1
        if self.turn == 5:
            raise RuntimeError("giving up")
"""


@pytest.fixture(scope="module")
def explained_run(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("standings")
    maps = []
    for name in ("tiny", "flat"):
        path = cwd / f"{name}.map26"
        path.write_bytes(maptool.text_to_map(TINY if name == "tiny" else TINY.replace("A......", "A.....#")
                                             .replace("......B", "#.....B")).SerializeToString())
        maps += ["--map", str(path)]
    spinner = write_bot(cwd / "spinner", SPINNER).parent
    quitter = write_bot(cwd / "quitter", QUITTER).parent
    done = subprocess.run([sys.executable, "-m", "tessar_tools", "tournament", IDLE_BOT.parent, spinner, quitter,
                           *maps, "--timeout-ms", "20", "--workers", "2", "--trusted", "--json", "--csv",
                           "--html"], cwd=cwd, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return cwd / "tournament", done.stdout


def test_the_terminal_shows_matrix_maps_and_failures(explained_run):
    _, stdout = explained_run
    assert re.search(r"score vs\s+idle\s+spinner\s+quitter\n", stdout)
    assert re.search(r"\nquitter\s+0/4\s+0/4\s+x\n", stdout)        # it loses every game it plays
    assert re.search(r"score on\s+flat\s+tiny\n", stdout)
    assert re.search(r"\nquitter\s+0/4\s+0/4\n", stdout)
    spinner = re.search(r"\nspinner\s+(\d+)\s+(\d+)\s+(\d+)\n", stdout)
    assert spinner and int(spinner.group(1)) == 0 and int(spinner.group(2)) > 0 and spinner.group(3) == "0"
    quitter = re.search(r"\nquitter\s+(\d+)\s+(\d+)\s+(\d+)\n", stdout.split("failures")[1])
    assert quitter and quitter.group(2) == "0" and int(quitter.group(3)) == 8


def test_the_exports_hold_the_same_tables(explained_run):
    out, _ = explained_run
    document = json.loads((out / "results.json").read_text())
    h2h = {(e["bot"], e["opponent"]): (e["score"], e["games"]) for e in document["head_to_head"]}
    assert h2h[("quitter", "idle")] == (0, 4) and h2h[("idle", "quitter")] == (4, 4)
    assert all(games == 4 for _, games in h2h.values())
    per_map = {(e["bot"], e["map"]): e["games"] for e in document["maps"]}
    assert per_map == {(bot, m): 4 for bot in ("idle", "spinner", "quitter") for m in ("flat", "tiny")}
    failures = document["failures"]
    assert failures["quitter"]["crashes"] == 8 and failures["spinner"]["timeouts"] >= 8
    assert failures["idle"] == {"forfeits": 0, "forfeit_reasons": {}, "timeouts": 0, "crashes": 0}
    for match in document["matches"]:
        for column in ("started_at", "finished_at"):
            assert datetime.fromisoformat(match[column]).utcoffset().total_seconds() == 0
    with (out / "failures.csv").open() as table:
        by_bot = {row["bot"]: row for row in csv.DictReader(table)}
    assert by_bot["quitter"]["crashes"] == "8"
    with (out / "head_to_head.csv").open() as table:
        assert len(list(csv.DictReader(table))) == 6
    assert (out / "head_to_head.png").read_bytes().startswith(b"\x89PNG")


def test_the_replay_index_links_every_viewer_page(explained_run):
    out, _ = explained_run
    index = (out / "index.html").read_text()
    links = re.findall(r'<a href="([^"]+)">view</a>', index)
    assert len(links) == 12
    for link in links:
        assert (out / link).is_file() and link.startswith("replays/") and link.endswith(".html")
    assert index.count("<tr><td>") == 12 and "quitter" in index


def test_bot_text_in_the_index_is_escaped(tmp_path):
    row = MatchRow(1, "m/a/b/0", "m", "<script>a</script>", "b", 0, 5, "finished", 1, 0.0, 0.0, 1.0,
                   "forfeit", "B", "A", "<img src=x onerror=alert(1)>", None, None, None, None)
    explain.write_replay_index(tmp_path, [row], lambda replay: None)
    page = (tmp_path / "index.html").read_text()
    assert "<script>a" not in page and "<img" not in page and "&lt;img" in page


def test_a_cluster_without_workers_is_announced_and_waited_for(tmp_path):
    distributed = pytest.importorskip("distributed")
    tiny = tmp_path / "tiny.map26"
    tiny.write_bytes(maptool.text_to_map(TINY).SerializeToString())
    with distributed.LocalCluster(n_workers=0, dashboard_address=":0", processes=True) as cluster:
        process = subprocess.Popen(
            [sys.executable, "-m", "tessar_tools", "tournament", IDLE_BOT.parent, f"other={IDLE_BOT.parent}",
             "--map", str(tiny), "--scheduler", cluster.scheduler_address, "--trusted"],
            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first_lines = [process.stderr.readline() for _ in range(2)]
            assert any(f"no workers connected to the scheduler at {cluster.scheduler_address}" in line
                       for line in first_lines), first_lines
            cluster.scale(1)
            stdout, stderr = process.communicate(timeout=300)
        finally:
            if process.poll() is None:
                process.kill()
    assert process.returncode == 0, stderr
    assert "2/2 matches finished: 2 played" in stdout
