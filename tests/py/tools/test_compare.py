"""tessar compare: the sequential test on game pairs, and the command that
plays pairs until it decides."""

import json
import math
import sqlite3
import subprocess
import sys

import pytest

from engine import ROOT, write_bot
from tessar_tools.player import compare, sprt
from tessar_tools.tournament.store import MatchRow

STARTER = ROOT / "examples" / "bots" / "starter"


# Published reference values of the logistic pentanomial test (pairs counted
# as LL, LD, WL+DD, WD, WW), and Wald's bounds.
LLR_REFERENCES = [
    ([223, 9863, 20279 + 1000, 10037, 246], 0.5, 2.5, -3.07),
    ([871, 26175, 55003 + 980, 26678, 821], 0.0, 2.0, -4.98),
]


@pytest.mark.parametrize("counts, elo0, elo1, llr", LLR_REFERENCES)
def test_the_log_likelihood_ratio_matches_published_values(counts, elo0, elo1, llr):
    assert sprt.log_likelihood_ratio(counts, elo0, elo1) == pytest.approx(llr, abs=0.005)


def test_bounds_verdicts_and_estimates():
    test = sprt.Test(0, 50, 0.05, 0.05)
    assert test.bounds == pytest.approx((-2.944, 2.944), abs=0.001)
    assert sprt.Test(0, 50, 0.05, 0.10).bounds == pytest.approx((math.log(0.10 / 0.95), math.log(0.90 / 0.05)))
    assert test.verdict([0, 0, 0, 0, 0]) is None
    assert test.verdict([0, 0, 0, 0, 5]) is None          # too few pairs yet
    assert test.verdict([0, 0, 0, 0, 40]) == "H1"
    assert test.verdict([0, 0, 40, 0, 0]) == "H0"
    assert test.verdict([40, 0, 0, 0, 0]) == "H0"
    # Mirror-image results give opposite estimates; an even record gives 0.
    assert sprt.elo_estimate([1, 2, 3, 4, 5])[0] == pytest.approx(-sprt.elo_estimate([5, 4, 3, 2, 1])[0])
    elo, low, high = sprt.elo_estimate([3, 5, 10, 5, 3])
    assert elo == pytest.approx(0, abs=1e-9) and low < 0 < high
    # A fixed schedule at the same error rates: ((1.645 + 1.645) * 0.25 / 0.0715)^2 = 132.4 pairs.
    assert sprt.fixed_pairs([0, 0, 5, 0, 5], test) == 133
    assert sprt.fixed_pairs([0, 0, 7, 0, 0], test) is None
    for bad in [(50, 0, 0.05, 0.05), (0, 50, 0, 0.05), (0, 50, 0.6, 0.5)]:
        with pytest.raises(ValueError):
            sprt.Test(*bad)


def _row(id_, game, a, b, outcome, winner, failed=None, reason=None):
    return MatchRow(id_, f"m/{a}/{b}/{game}", "m", a, b, game, 1, "finished", 1, 0.0, 0.0, 1.0,
                    outcome, winner, failed, reason, 0, None, None, None)


def test_pairs_count_only_when_both_games_count():
    rows = [
        _row(1, 0, "new", "base", "played", "A"), _row(2, 1, "base", "new", "played", "A"),     # 1-1
        _row(3, 2, "new", "base", "played", "A"), _row(4, 3, "base", "new", "forfeit", "B", "A", "crashed"),  # 2-0
        _row(5, 4, "new", "base", "played", "draw"), _row(6, 5, "base", "new", "played", "A"),  # 0.5-1.5
        _row(7, 6, "new", "base", "fault", None), _row(8, 7, "base", "new", "played", "B"),     # not counted
        _row(9, 8, "new", "base", "played", "B"),                                                # half a pair
    ]
    troubles = {1: {"timeouts": {"A": 2, "B": 0}, "crashes": {"A": 0, "B": 1}}}
    counted = compare.tally(rows, "new", troubles)
    assert counted.pentanomial == [0, 1, 1, 0, 1]
    assert (counted.pairs, counted.wins, counted.draws, counted.losses) == (3, 4, 1, 3)
    assert dict(counted.sides["base"].forfeits) == {"crashed": 1}
    assert (counted.sides["new"].timeouts, counted.sides["base"].crashes) == (2, 1)


def compare_command(*args, cwd, timeout=600):
    return subprocess.run([sys.executable, "-m", "tessar_tools", "compare", *map(str, args)],
                          cwd=cwd, capture_output=True, text=True, timeout=timeout)


def finished(out):
    with sqlite3.connect(out / "results.sqlite3") as db:
        return {key: at for key, at in db.execute(
            "SELECT key, finished_at FROM matches WHERE status = 'finished'")}


# Short tests: wide Elo bounds and one small map.
QUICK = ["--elo0", "0", "--elo1", "300", "--map", "gen-9", "--workers", "2", "--seed", "3"]


def test_the_starter_against_a_weakened_copy_accepts_h1(tmp_path):
    source = (STARTER / "main.py").read_text()
    weakened = source.replace("\nMINERS = 4 ", "\nMINERS = 0 ").replace(
        "\nDEFENDER_FROM_ROUND = 30 ", "\nDEFENDER_FROM_ROUND = 10**9 ")
    assert weakened != source
    weak = write_bot(tmp_path / "weak", weakened).parent
    done = compare_command("starter", weak, *QUICK, "--max-pairs", "20", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "H1 accepted: starter is better than weak" in done.stdout
    summary = json.loads((tmp_path / "compare" / "compare.json").read_text())
    assert summary["verdict"] == "H1" and summary["pairs"] < 20
    assert summary["llr"] >= summary["test"]["llr_bounds"][1]
    assert summary["pentanomial"][-1] == summary["pairs"]
    assert summary["sides"]["weak"] == {"forfeits": {}, "timeouts": 0, "crashes": 0}
    # The live line, once per pair, with every figure.
    live = [line for line in done.stderr.splitlines() if line.startswith("pairs ")]
    assert len(live) >= summary["pairs"] - 1
    for part in ("W/D/L", "pentanomial [", "Elo +", "LLR", "starter: 0 forfeits, 0 timeouts, 0 crashes"):
        assert part in live[-1]


def test_the_starter_against_itself_accepts_h0_and_resumes(tmp_path):
    first = compare_command("starter", "starter", *QUICK, "--max-pairs", "2", cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    assert "no verdict after 2 pairs" in first.stdout
    out = tmp_path / "compare"
    kept = finished(out)
    assert len(kept) >= 4 and all(key.split("/")[1:3] in (["starter", "starter-base"], ["starter-base", "starter"])
                                  for key in kept)
    again = compare_command("starter", "starter", *QUICK, "--max-pairs", "40", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert "H0 accepted: starter is not better than starter-base" in again.stdout
    now = finished(out)
    assert {key: now[key] for key in kept} == kept  # the first run's matches were not played again
    summary = json.loads((out / "compare.json").read_text())
    assert summary["verdict"] == "H0" and summary["pairs"] < 40


@pytest.mark.parametrize("args, status, message", [
    (["starter"], 2, "give either BASE or --pool"),
    (["starter", "idle", "--pool", "rusher"], 2, "give either BASE or --pool"),
    (["starter", "idle", "--elo0", "10", "--elo1", "5"], 2, "elo0 must be below elo1"),
    (["starter", "idle", "--alpha", "0"], 2, "alpha and beta"),
    (["starter", "nosuchbot"], 1, "nosuchbot"),
    (["starter", "idle", "--map", "nosuchmap"], 1, "nosuchmap"),
])
def test_bad_command_lines_are_refused(args, status, message, tmp_path):
    done = compare_command(*args, cwd=tmp_path)
    assert done.returncode == status and message in done.stderr, done.stderr
    assert not (tmp_path / "compare" / "results.sqlite3").exists()


def test_a_bot_the_ladder_refuses_is_named_before_any_match(tmp_path):
    bot = write_bot(tmp_path / "reader", "import os\n\nclass Player:\n    def run(self, controller):\n        pass\n")
    done = compare_command(bot.parent, "idle", "--map", "gen-9", cwd=tmp_path)
    assert done.returncode == 1
    assert "bot reader cannot be played under the ladder's conditions" in done.stderr
    assert "tessar check" in done.stderr


def test_pairs_play_on_a_dask_cluster_too(tmp_path):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, dashboard_address=":0",
                                  processes=True) as cluster:
        done = compare_command("idle", "idle", "--map", "gen-9", "--max-pairs", "1", "--timeout-ms", "0",
                               "--scheduler", cluster.scheduler_address, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    summary = json.loads((tmp_path / "compare" / "compare.json").read_text())
    assert summary["pairs"] == 1 and summary["wins"] + summary["draws"] + summary["losses"] == 2
    assert len(finished(tmp_path / "compare")) == 2


def test_a_pool_takes_turns_and_each_pair_shares_map_and_seed():
    planned = compare.schedule("new", ["a", "b"], ["m1", "m2", "m3"], 6, seed=9)
    assert len({m.key for m in planned}) == 12
    pairs = [planned[i:i + 2] for i in range(0, 12, 2)]
    assert [first.bot_b for first, _ in pairs] == ["a", "b", "a", "b", "a", "b"]
    assert [first.map for first, _ in pairs] == ["m1", "m1", "m2", "m2", "m3", "m3"]
    for first, second in pairs:
        assert (first.bot_a, second.bot_b) == ("new", "new") and first.bot_b == second.bot_a
        assert (first.map, first.seed) == (second.map, second.seed)
    assert len({first.seed for first, _ in pairs}) == 6
