"""Decides how a match counts from what the engine signed.

- A signed result: the match was played; its winner wins.
- A signed bot failure (validation or trial load): the failing bot loses,
  with the engine's reason; both failing is recorded as such and rated as
  nothing.
- A signed blame (the engine ended the match on a team's account, as at
  the hard time limit, after writing the replay of the rounds played): that
  team loses. With a process per team, whatever ends a team's process (a
  crash, its CPU or memory limit) or whatever it sends wrong is signed as
  that team's; the worker's record of how the process ended only words it. A blame after the last round leaves the result standing.
- No signed outcome, but the process ended while the last marker said a
  team's code was running (a crash, an abort, an exit, the hard time limit,
  a memory or CPU limit, the wall-clock limit): that team loses.
- Anything else is a fault of the engine or the process and counts for
  neither side; the tournament plays it once more (``worth_retrying``).

Exit statuses and printed lines are never evidence. A line of the engine's
on standard error only words the reason of a loss the signed markers
already put on the same team.
"""

from __future__ import annotations

import re
import signal

from .play import Report, signal_name
from .store import Verdict

TEAM_NAMED = re.compile(r"\[runner\] unit (\d+) \(team ([AB])\) (.*?)(; ending the match)?$")
# Signals that come from outside the match (an operator, the OOM killer, a
# machine going down): worth playing the match again more than once.
OUTSIDE_SIGNALS = {signal.SIGKILL, signal.SIGTERM, signal.SIGHUP, signal.SIGINT}
OTHER_SEAT = {"A": "B", "B": "A"}
# The causes the engine names in a signed blame, in a reason's words.
BLAME_CAUSES = {
    "hard_time_limit": "exceeded the hard time limit",
    "cpu_time_limit": "exceeded its CPU time allowance",
    "wall_time_limit": "exceeded its wall-clock allowance",
    "memory_limit": "exceeded its memory allowance",
    # A team in a process of its own: the process ended (a crash, an exit,
    # its own CPU or memory limit), or sent what no team process sends.
    "process_ended": "its team process ended",
    "invalid_message": "its team process sent an invalid message",
}


def worth_retrying(verdict: Verdict, report: Report, attempts: int, retries: int) -> bool:
    """Whether a match is played again: a fault once more, a process
    stopped from outside up to `retries` times."""
    if verdict.outcome != "fault":
        return False
    stopped = not report.timed_out and -report.status in OUTSIDE_SIGNALS
    return attempts < 2 or (stopped and attempts <= retries)


def judge(report: Report, wall_timeout: float | None = None) -> Verdict:
    evidence = report.evidence
    if evidence.result is not None:
        return Verdict("played", evidence.result["winner"])
    if evidence.failed is not None:
        blamed = _failure_reasons(evidence.failed)
        if len(blamed) == 2:
            return Verdict("both_failed", None, "AB", f"A {blamed['A']}; B {blamed['B']}")
        (team, reason), = blamed.items()
        return Verdict("forfeit", OTHER_SEAT[team], team, reason)
    if evidence.blame is not None:
        team = evidence.blame["team"]
        return Verdict("forfeit", OTHER_SEAT[team], team,
                       _death_in_bot_code(report, team, wall_timeout, _blame_cause(evidence.blame, report)))
    if evidence.running is not None:
        team = evidence.running
        return Verdict("forfeit", OTHER_SEAT[team], team, _death_in_bot_code(report, team, wall_timeout))
    return Verdict("fault", None, None, _fault_reason(report, wall_timeout))


def pre_check(report: Report) -> str | None:
    """Why a bot fails its pre-check (validated and trial-loaded against
    itself, in team A's and team B's seat); None when it passed or the
    process failed without blaming it, which its matches will show."""
    evidence = report.evidence
    if evidence.checked:
        return None
    if evidence.failed is not None:
        return next(iter(_failure_reasons(evidence.failed).values()))
    if evidence.blame is not None:
        return _blame_cause(evidence.blame, report)
    if evidence.running is not None:
        return _death_in_bot_code(report, evidence.running, None)
    return None


def _failure_reasons(failed: dict) -> dict[str, str]:
    stage = failed["stage"]
    # The validator's complaints are all ValueErrors: the type adds nothing.
    strip = "ValueError: " if stage == "failed validation" else ""
    return {team: f"{stage}: {reason.removeprefix(strip)}" for team, reason in sorted(failed["teams"].items())}


def _blame_cause(blame: dict, report: Report) -> str:
    """The signed cause in words; for a team process that had ended by
    itself, how it ended (its status, which the team could forge, only
    words the cause the engine signed)."""
    cause = BLAME_CAUSES.get(blame["cause"], f"ended by the engine ({blame['cause']})")
    status = report.team_status.get(blame["team"])
    if blame["cause"] != "process_ended" or status is None:
        return cause
    if status == -signal.SIGXCPU:
        return f"{cause}: it exceeded its CPU time limit (SIGXCPU)"
    if status < 0:
        return f"{cause}: killed by {signal_name(-status)}"
    return f"{cause} with status {status}"


def _death_in_bot_code(report: Report, team: str, wall_timeout: float | None, plainly: str | None = None) -> str:
    """Why `team` loses: the engine's line naming its unit, which only words
    a blame the signed records made; else `plainly`, else how the process ended."""
    for line in reversed(report.runner_lines):
        found = TEAM_NAMED.match(line)
        if found and found.group(2) == team and found.group(4):
            return f"{found.group(3)} (unit {found.group(1)})"
    return plainly or f"{_how_it_ended(report, wall_timeout)} while its code was running"


def _how_it_ended(report: Report, wall_timeout: float | None) -> str:
    if report.timed_out:
        return f"stopped at the wall-clock limit of {wall_timeout:g} s"
    if report.status == -signal.SIGXCPU:
        return "exceeded the CPU time limit (SIGXCPU)"
    if report.status < 0:
        return f"the match process was killed by {signal_name(-report.status)}"
    return f"the match process ended with status {report.status}"


def _fault_reason(report: Report, wall_timeout: float | None) -> str:
    if report.evidence.error is not None:
        return report.evidence.error
    reason = _how_it_ended(report, wall_timeout)
    if not report.timed_out and report.status >= 0:
        reason += " and no result"
    engine_lines = [line for line in report.stderr_tail if line.startswith("[engine] ")]
    return reason + (f": {engine_lines[-1]}" if engine_lines else "")
