"""``tessar check BOT``: whether the ladder would accept a bot, and if not, why.

Two steps, under the ladder's conditions (``ladder``): the hardened compile
check, which lists every refusal at once (file, line, construct and what to
write instead); then, when it passes, a trial load of the compiled bot in a
hardened match process, against itself, so in team A's seat and in team
B's, as the tournament's pre-check loads it. Exit status 0 only when both
pass.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

from tessar_tools.admission import ladder
from tessar_tools.matches import match
from tessar_tools.terminal import printable

ACCEPTED = 0
REFUSED = 1


def add_command(commands: argparse._SubParsersAction) -> None:
    check = commands.add_parser(
        "check", help="tell whether the ladder would accept a bot, listing every refusal",
        description="Checks a bot as the ladder does: the hardened compile check (every refusal at "
                    "once, each with what to write instead), then a trial load in both seats.",
        epilog="Exit status: 0 the ladder would accept the bot; 1 it would refuse it; 2 usage error.",
    )
    check.add_argument("bot", metavar="BOT", help="a bot directory holding main.py, or the name of a "
                                                  "shipped example bot")
    check.add_argument("--engine-root", type=Path, metavar="DIR", help="as for 'tessar run'")
    check.set_defaults(handler=run)


def run(args: argparse.Namespace) -> int:
    engine_root = match.find_engine_root(args.engine_root)
    bot = match.resolve_bot("A", args.bot, engine_root)
    name = args.bot
    if bot.main_file.name != match.BOT_MAIN_FILE:
        _say(f"{name}: refused: the ladder plays a bot directory holding {match.BOT_MAIN_FILE}")
        return REFUSED
    bot_dir = bot.main_file.parent
    with tempfile.TemporaryDirectory(prefix="tessar-check-") as scratch:
        try:
            compiled = ladder.compile_bot(bot_dir, Path(scratch))
        except ladder.LadderRefused as refused:
            count = len(refused.refusals)
            _say(f"{name}: refused by the ladder's compile check ({count} "
                 f"refusal{'s' if count != 1 else ''}):")
            for refusal in refused.refusals:
                _say(f"  {printable(str(refusal))}")
            return REFUSED
        failures = _trial_load(compiled, engine_root)
    if failures:
        for seat, reason in failures:
            _say(f"{name}: fails to load in team {seat}'s seat: {printable(reason)}")
        return REFUSED
    print(f"{name}: accepted: passes the ladder's compile check and loads in both seats")
    return ACCEPTED


def _trial_load(compiled: Path, engine_root: Path) -> list[tuple[str, str]]:
    """Loads the compiled bot against itself in a hardened match process;
    the seats it failed in, with the engine's reason."""
    done = subprocess.run(
        [match.tessar_match_program(), "--precompiled", "--check", "--a", str(compiled), "--b", str(compiled),
         # The map is not read by a check, but the command wants one.
         "--map", str(engine_root / match.DEFAULT_MAP), "--engine-root", str(engine_root)],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
    )
    if done.returncode == 0:
        return []
    failures = [(failure.team, f"{failure.stage}: {failure.reason}")
                for line in done.stderr.splitlines() for failure in match.parse_bot_failure(line)]
    if failures:
        return failures
    last = done.stderr.strip().splitlines()[-1:] or [f"it ended with status {done.returncode}"]
    raise match.MatchError(f"the trial load could not be made: {last[0]}")


def _say(line: str) -> None:
    print(line, file=sys.stderr)
