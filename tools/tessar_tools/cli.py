"""The tessar command: plays matches, builds maps, reads replays.

    tessar run BOT_A BOT_B [--map M] [--replay PATH] [--seed N] [--timeout-ms N] [--json]
    tessar new DIR
    tessar map new|show|validate ...
    tessar replay summary PATH [--unit ID] [--rounds] [--round R | --from R --to R]
    tessar replay export PATH --json
    tessar replay view PATH ...
    tessar rerun NAME.replay26 [--bot-a DIR] [--bot-b DIR] [--seed N] [--replay PATH]
    tessar tournament BOT BOT... [--map M]... [--games N] [--workers N | --scheduler ADDRESS] ...

Exit status of ``tessar run``: 0 when the match was played (whoever won),
10, 11 or 12 when bot A, bot B or both failed validation or loading, or were
stopped for overrunning the hard time limit (a loss: the replay of the rounds
played is kept), 2 for a usage error and 1 for any other error (a missing
bot, map or engine root, an unreadable map).
"""

from __future__ import annotations

import argparse
import importlib
import json
import sys
from pathlib import Path

from tessar_tools import maptool, match, matchlog, newbot, replay, tournament
from tessar_tools.match import MatchError
from tessar_tools.replay import ReplayFileError
from tessar_tools.terminal import printable

PROG = "tessar"


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    # These hand all their arguments, options included, to another parser.
    if argv[:1] == ["map"]:
        return _run_map_tool(argv[1:])
    if argv[:2] == ["replay", "view"]:
        return _run_viewer(argv[2:])
    args = _parser().parse_args(argv)
    try:
        return args.handler(args)
    except (MatchError, ReplayFileError, matchlog.MatchLogError) as error:
        _error(str(error))
    except KeyboardInterrupt:
        _error("interrupted")
        return match.INTERRUPTED_STATUS
    except OSError as error:
        _error(_os_error_text(error))
    return 1


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    _add_run(commands)
    newbot.add_command(commands)
    commands.add_parser("map", help="build, show and check map files (tessar map -h)")
    replay_parser = commands.add_parser("replay", help="read a replay file")
    replay_commands = replay_parser.add_subparsers(dest="replay_command", required=True, metavar="COMMAND")
    summary = replay_commands.add_parser("summary", help="outcome, figures, events and bot output")
    summary.add_argument("path", type=Path, help="replay file")
    summary.add_argument("--unit", type=int, action="append", metavar="ID",
                         help="show only this unit's output (may be repeated)")
    summary.add_argument("--rounds", action="store_true",
                         help="titanium of every round, not every 100th")
    summary.add_argument("--round", type=_round_number, metavar="R",
                         help="only round R (numbered from 1, as in the viewer)")
    summary.add_argument("--from", dest="first", type=_round_number, metavar="R",
                         help="only rounds from R on")
    summary.add_argument("--to", dest="last", type=_round_number, metavar="R",
                         help="only rounds up to R")
    summary.set_defaults(handler=_summary)
    export = replay_commands.add_parser("export", help="the whole replay in a tool-readable form")
    export.add_argument("path", type=Path, help="replay file")
    export.add_argument("--json", action="store_true", help="JSON, field names as in the schema "
                        "(the only format, and the default)")
    export.set_defaults(handler=_export)
    replay_commands.add_parser("view", help="watch a replay (tessar replay view -h)")
    _add_rerun(commands)
    tournament_parser = commands.add_parser("tournament", help="play a round-robin tournament between bots")
    tournament.add_arguments(tournament_parser)
    tournament_parser.set_defaults(handler=tournament.run)
    return parser


def _add_run(commands: argparse._SubParsersAction) -> None:
    run = commands.add_parser(
        "run", help="play one match",
        description="Plays one match in a child process and writes its replay.",
        epilog="Exit status: 0 match played; 10, 11, 12 bot A, B or both failed "
               "(validation, loading or the hard time limit); 2 usage error; 1 other errors.",
    )
    run.add_argument("bot_a", metavar="BOT_A", help="team A: a bot directory holding main.py, "
                     "its main file, or the name of a shipped example bot (idle, starter, rusher, ...)")
    run.add_argument("bot_b", metavar="BOT_B", help="team B, likewise")
    run.add_argument("--map", help="map file, or the name of a shipped map "
                     "(default: maps/default.map26 of the engine root)")
    run.add_argument("--replay", type=Path, metavar="PATH",
                     help="replay file to write (default: a new file in ./replays/)")
    run.add_argument("--seed", type=match.unsigned_argument, default=1, metavar="N", help="random seed (default 1)")
    run.add_argument("--timeout-ms", type=match.unsigned_argument, default=0, metavar="N",
                     help="time limit per turn in milliseconds; 0 for none (default)")
    run.add_argument("--json", action="store_true", help="print the result dictionary as JSON")
    run.add_argument("--engine-root", type=Path, metavar="DIR",
                     help=f"directory holding py/tessar, maps/ and examples/bots/ (default: "
                          f"${match.ENGINE_ROOT_VARIABLE}, else the one installed with this command, "
                          "else the checkout holding it or its virtual environment, "
                          "else the current directory or a parent)")
    run.set_defaults(handler=_run)


def _run(args: argparse.Namespace) -> int:
    engine_root = match.find_engine_root(args.engine_root)
    bots = (match.resolve_bot("A", args.bot_a, engine_root), match.resolve_bot("B", args.bot_b, engine_root))
    map_path = match.resolve_map(args.map, engine_root)
    return _play(bots, engine_root, map_path, args.replay, args.seed, args.timeout_ms, args.json)


def _play(bots: tuple[match.Bot, match.Bot], engine_root: Path, map_path: Path, replay_arg: Path | None,
          seed: int, timeout_ms: int, as_json: bool) -> int:
    """Plays the match, writing its replay and, beside it, its log."""
    if replay_arg is None:
        replay_path = match.default_replay_path(*bots, seed)
    else:
        replay_arg.parent.mkdir(parents=True, exist_ok=True)
        replay_path = replay_arg
    log_path = matchlog.log_path(replay_path)
    setup = match.MatchSetup(*bots, engine_root, map_path, replay_path, seed, timeout_ms, log_path)
    with matchlog.MatchLog(log_path) as log:
        log.write(matchlog.match_record(bots={bot.team: bot.main_file for bot in bots}, map_path=map_path,
                                        seed=seed, turn_timeout_ms=timeout_ms, replay=replay_path))
    # The engine appends its lines while the match runs.
    try:
        outcome = match.play(setup, match.ProgressBar(sys.stderr))
    finally:
        if replay_arg is None:
            _drop_if_unwritten(replay_path)
    with matchlog.MatchLog(log_path, append=True) as log:
        if outcome.result is not None:
            log.write({"event": "result", **outcome.result})
        else:
            log.write({"event": "failure", "status": outcome.status, "error": outcome.error,
                       "bots": [{"team": f.team, "stage": f.stage, "reason": f.reason}
                                for f in outcome.bot_failures]})
    if not replay_path.is_file() or replay_path.stat().st_size == 0:
        log.path.unlink()  # a log goes with a replay
    elif trouble := matchlog.trouble_summary(matchlog.read_records(log_path)):
        print(printable(trouble), file=sys.stderr)
    if outcome.result is not None:
        if as_json:
            print(json.dumps(outcome.result, indent=2))
        else:
            print(result_table(outcome.result))
        return 0
    return _report_failure(outcome, bots, replay_path)


def _add_rerun(commands: argparse._SubParsersAction) -> None:
    rerun = commands.add_parser(
        "rerun", help="play a match again from its replay's log",
        description="Plays the match of a replay again: the same map, seed and time limit, and the "
                    "same bots unless others are given, as recorded in the log beside the replay.",
    )
    rerun.add_argument("replay_file", type=Path, metavar="NAME.replay26",
                       help="a replay written by 'tessar run', with its NAME.log.jsonl beside it")
    rerun.add_argument("--bot-a", metavar="DIR", help="play team A with this bot instead")
    rerun.add_argument("--bot-b", metavar="DIR", help="play team B with this bot instead")
    rerun.add_argument("--seed", type=match.unsigned_argument, metavar="N", help="another seed")
    rerun.add_argument("--replay", type=Path, metavar="PATH",
                       help="replay file to write (default: a new file in ./replays/)")
    rerun.add_argument("--json", action="store_true", help="print the result dictionary as JSON")
    rerun.add_argument("--engine-root", type=Path, metavar="DIR", help="as for 'tessar run'")
    rerun.set_defaults(handler=_rerun)


def _rerun(args: argparse.Namespace) -> int:
    record = matchlog.read_match_record(args.replay_file)
    given = {"A": args.bot_a, "B": args.bot_b}
    bots = []
    for team in ("A", "B"):
        kept = record["bots"][team]
        bot = match.resolve_bot(team, given[team] or kept["path"])
        if given[team] is None and matchlog.bot_digest(bot.main_file) != kept["digest"]:
            _warn(f"bot {team} ({kept['path']}) has changed since the match was played")
        bots.append(bot)
    map_path = Path(record["map"])
    if not map_path.is_file():
        raise MatchError(f"map {map_path}: no such file")
    if matchlog.file_digest(map_path) != record["map_digest"]:
        _warn(f"map {map_path} has changed since the match was played")
    if record["engine_version"] != matchlog.engine_version():
        _warn(f"the match was played with engine {record['engine_version']}, this is {matchlog.engine_version()}")
    engine_root = match.find_engine_root(args.engine_root)
    seed = record["seed"] if args.seed is None else args.seed
    return _play((bots[0], bots[1]), engine_root, map_path, args.replay, seed, record["turn_timeout_ms"],
                 args.json)


def _warn(message: str) -> None:
    print(f"{PROG}: warning: {printable(message)}", file=sys.stderr)


def _drop_if_unwritten(path: Path) -> None:
    """Removes the placeholder of a default replay the engine never wrote."""
    try:
        if path.stat().st_size == 0:
            path.unlink()
    except FileNotFoundError:
        pass


def _report_failure(outcome: match.MatchOutcome, bots: tuple[match.Bot, match.Bot], replay_path: Path) -> int:
    by_team = {bot.team: bot for bot in bots}
    for failure in outcome.bot_failures:
        bot = by_team[failure.team]
        _error(f"bot {bot.team} ({bot.given}) {failure.stage}: {failure.reason}")
    if outcome.status in match.BOT_FAILURE_STATUSES:
        if not outcome.bot_failures:
            teams = match.BOT_FAILURE_STATUSES[outcome.status]
            named = " and ".join(f"bot {team} ({by_team[team].given})" for team in teams)
            _error(f"the match was ended because of {named}; {_kept_replay(replay_path)}")
        return outcome.status
    if outcome.status == match.INTERRUPTED_STATUS:
        _error("interrupted; no replay was written")
        return outcome.status
    if outcome.error is not None:
        _error(outcome.error.removeprefix("OSError: "))
    elif outcome.status < 0:
        _error(f"the match process was killed by signal {-outcome.status}")
    else:
        _error(f"the match process ended with status {outcome.status} and no result")
    return 1


def _kept_replay(path: Path) -> str:
    """What the engine wrote before it ended a match on a bot's account: the
    rounds played so far, the other team winning (or a finished match's own
    result)."""
    try:
        if path.stat().st_size == 0:
            return "no replay was written"
        kept = replay.read_replay(path)
    except (OSError, ReplayFileError):
        return "no replay was written"
    winner = f"team {'AB'[kept.winner]}" if kept.HasField("winner") and kept.winner in (0, 1) else "nobody"
    return f"{winner} wins ({kept.win_condition}) after {len(kept.turns)} rounds; replay {path}"


RESULT_ROWS = [("titanium", "titanium"), ("collected", "titanium_collected"),
               ("units", "units"), ("buildings", "buildings")]


def result_table(result: dict) -> str:
    winner = result["winner"]
    lines = [
        f"winner     {'draw' if winner == 'draw' else 'team ' + winner}",
        f"condition  {printable(result['win_condition'])}",
        f"rounds     {result['turns']}",
    ]
    if result.get("resign_message") is not None:
        lines.append(f"resigned   {result['resign_message']!r}")
    lines += [f"replay     {result['replay']}", "", f"{'':<10} {'A':>8} {'B':>8}"]
    for label, key in RESULT_ROWS:
        lines.append(f"{label:<10} {result['a_' + key]:>8} {result['b_' + key]:>8}")
    return "\n".join(lines)


def _round_number(text: str) -> int:
    number = int(text) if text.isdigit() else 0
    if number < 1:
        raise argparse.ArgumentTypeError(f"a round is a whole number from 1 on, not {text!r}")
    return number


def _summary(args: argparse.Namespace) -> int:
    if args.round is not None and (args.first is not None or args.last is not None):
        print(f"{PROG} replay summary: --round goes alone, without --from or --to", file=sys.stderr)
        return 2
    rounds = (replay.RoundRange(args.round, args.round) if args.round is not None
              else replay.RoundRange(args.first, args.last))
    recorded = replay.read_replay(args.path)
    sys.stdout.write(replay.summary(recorded, units=args.unit, every_round=args.rounds, rounds=rounds))
    return 0


def _export(args: argparse.Namespace) -> int:
    sys.stdout.write(replay.to_json(replay.read_replay(args.path)) + "\n")
    return 0


def _run_map_tool(argv: list[str]) -> int:
    return maptool.main(argv)


def _run_viewer(argv: list[str]) -> int:
    try:
        viewer = importlib.import_module("tessar_tools.viewer")
    except ImportError as error:
        viewer, missing = None, str(error)
    else:
        missing = "tessar_tools.viewer has no add_arguments() and run()"
    if not (hasattr(viewer, "add_arguments") and hasattr(viewer, "run")):
        _error(f"the replay viewer is not available ({missing})")
        return 1
    parser = argparse.ArgumentParser(prog=f"{PROG} replay view")
    viewer.add_arguments(parser)
    return viewer.run(parser.parse_args(argv)) or 0


def _os_error_text(error: OSError) -> str:
    if error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error)


def _error(message: str) -> None:
    print(f"{PROG}: {printable(message)}", file=sys.stderr)
