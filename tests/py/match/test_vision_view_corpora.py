"""The attack corpora of the earlier hardening rounds, played again in the
vision view's checking mode: every Controller call of their matches is
also answered from a view of the acting unit. Their own assertions stand;
a difference fails them with the check's status 86 and its stderr line.
A module of its own so that it runs beside the example matches."""
import os
import subprocess
import sys

import pytest

from engine import ROOT

SWITCH = "TESSAR_CHECK_VISION_VIEWS"
FAILED = "vision view check failed"
CORPORA = ["test_hostile_bots.py", "test_team_isolation.py", "test_hardened_attacks.py"]


@pytest.mark.parametrize("corpus", CORPORA)
def test_attack_corpora_agree_with_their_views(corpus):
    # The matches of the corpus inherit the switch from its pytest process.
    env = dict(os.environ, **{SWITCH: "1"})
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", "-p", "no:xdist",
                           str(ROOT / "tests" / "py" / "hardening" / corpus)],
                          capture_output=True, text=True, env=env, cwd=ROOT / "tests" / "py", timeout=1200)
    assert FAILED not in proc.stdout + proc.stderr, (proc.stdout + proc.stderr)[-4000:]
    assert proc.returncode == 0, (proc.stdout + proc.stderr)[-4000:]
