"""Decides how a match counts from what its process did.

- A result dictionary: the match was played; its winner wins.
- Status 10, 11 or 12 (a bot failed validation or loading, or overran the
  hard time limit): the failing bot loses, with the reason from the
  engine's line; both failing is recorded as such and rated as nothing.
- Any other abnormal end is blamed on a team only when the engine named it
  on a "[runner] unit {id} (team X) ..." line. Otherwise (killed by a
  signal, an exception out of run_game, a stuck process stopped at the
  wall-clock limit) it is a fault of the engine or the process and counts
  for neither side.
- Killed or interrupted from outside (SIGKILL, SIGTERM, SIGHUP, SIGINT):
  worth playing again (``worth_retrying``); judged a fault once the
  tournament stops retrying.
"""

from __future__ import annotations

import re
import signal

from tessar_tools import match

from .play import Report, signal_name
from .store import Verdict

TEAM_NAMED = re.compile(r"\[runner\] unit (\d+) \(team ([AB])\) (.*?)(; ending the match)?$")
# Signals that come from outside the match (an operator, the OOM killer, a
# machine going down): worth playing the match again.
RETRIED_SIGNALS = {signal.SIGKILL, signal.SIGTERM, signal.SIGHUP, signal.SIGINT}
OTHER_SEAT = {"A": "B", "B": "A"}


def worth_retrying(report: Report) -> bool:
    """Whether the process was stopped from outside rather than failing by
    itself: killed, or interrupted as from the console."""
    if report.result is not None or report.timed_out:
        return False
    return report.status == match.INTERRUPTED_STATUS or -report.status in RETRIED_SIGNALS


def judge(report: Report, wall_timeout: float | None = None) -> Verdict:
    if report.status == 0 and report.result is not None:
        return Verdict("played", report.result["winner"])
    blamed = _blamed_by_status(report) or _blamed_by_runner_lines(report)
    if len(blamed) == 2:
        return Verdict("both_failed", None, "AB", f"A {blamed['A']}; B {blamed['B']}")
    if len(blamed) == 1:
        (team, reason), = blamed.items()
        return Verdict("forfeit", OTHER_SEAT[team], team, reason)
    return Verdict("fault", None, None, _fault_reason(report, wall_timeout))


def _blamed_by_status(report: Report) -> dict[str, str]:
    teams = match.BOT_FAILURE_STATUSES.get(report.status, ())
    named = {failure.team: f"{failure.stage}: {failure.reason}" for failure in report.bot_failures}
    named.update(_blamed_by_runner_lines(report))
    return {team: named.get(team, f"failed (match process status {report.status})") for team in teams}


def _blamed_by_runner_lines(report: Report) -> dict[str, str]:
    blamed = {}
    for line in report.runner_lines:
        if found := TEAM_NAMED.match(line):
            unit, team, what, _ = found.groups()
            blamed[team] = f"{what} (unit {unit})"
    return blamed


def _fault_reason(report: Report, wall_timeout: float | None) -> str:
    if report.timed_out:
        return f"stopped at the wall-clock limit of {wall_timeout:g} s"
    if report.error is not None:
        return report.error
    if report.status == -signal.SIGXCPU:
        reason = "exceeded the CPU time limit (SIGXCPU)"
    elif report.status < 0:
        reason = f"the match process was killed by {signal_name(-report.status)}"
    else:
        reason = f"the match process ended with status {report.status} and no result"
    engine_lines = [line for line in report.stderr_tail if line.startswith("[engine] ")]
    return reason + (f": {engine_lines[-1]}" if engine_lines else "")
