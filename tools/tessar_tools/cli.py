"""The tessar command: plays matches, builds maps, reads replays.

    tessar run BOT_A BOT_B [--map M] [--replay PATH] [--seed N] [--timeout-ms N] [--source] [--json]
    tessar check BOT
    tessar new DIR
    tessar map new|show|validate ...
    tessar replay summary PATH [--unit ID] [--rounds] [--round R | --from R --to R]
    tessar replay export PATH --json
    tessar replay view PATH ...
    tessar rerun NAME.replay26 [--bot-a DIR] [--bot-b DIR] [--seed N] [--replay PATH]
    tessar tournament BOT BOT... [--map M]... [--maps pack|shipped] [--generate K] [--games N] ...
    tessar compare NEW BASE | NEW --pool BOT... [--elo0 E] [--elo1 E] [--max-pairs N] ...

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
import tempfile
from pathlib import Path

from tessar_tools import tournament
from tessar_tools.admission import ladder, nondeterminism
from tessar_tools.maps import maptool
from tessar_tools.matches import match, matchlog, replay
from tessar_tools.matches.match import MatchError
from tessar_tools.matches.replay import ReplayFileError
from tessar_tools.player import checkbot, compare, newbot
from tessar_tools.terminal import printable

PROG = "tessar"
LADDER_HINT = "'tessar check BOT' lists what the ladder refuses; --source plays bots unchecked"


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
    checkbot.add_command(commands)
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
                         help="only round R (numbered from 0, as get_current_round() counts)")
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
    compare_parser = commands.add_parser("compare", help="is a new bot better? game pairs until a "
                                                         "sequential test decides")
    compare.add_arguments(compare_parser)
    compare_parser.set_defaults(handler=compare.run)
    _add_version(parser)
    return parser


def version_text() -> str:
    try:
        from importlib.metadata import version
        package = version("tessar")
    except Exception:
        package = "(version unknown)"
    return f"{PROG} {package}"


def _add_version(parser: argparse.ArgumentParser) -> None:
    """--version on the command and on every subcommand."""
    parser.add_argument("--version", action="version", version=version_text())
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for sub in action.choices.values():
                _add_version(sub)


def _add_run(commands: argparse._SubParsersAction) -> None:
    run = commands.add_parser(
        "run", help="play one match, under the ladder's conditions",
        description="Plays one match in a child process and writes its replay. The bots play "
                    "under the ladder's conditions: compiled and checked as the ladder compiles "
                    "them, in hardened interpreters, with the ladder's time limit per turn.",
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
    run.add_argument("--timeout-ms", type=match.unsigned_argument, metavar="N",
                     help=f"time limit per turn in milliseconds; 0 for none (default "
                          f"{ladder.DEFAULT_TURN_TIMEOUT_MS}, the ladder's)")
    run.add_argument("--source", action="store_true",
                     help="play the bots from source, not hardened, for debugging (not the ladder's "
                          "conditions: a bot that plays this way may still be refused by the ladder)")
    run.add_argument("--json", action="store_true", help="print the result dictionary as JSON")
    match.add_limit_arguments(run)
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
    conditions = ladder.conditions(source=args.source, turn_timeout_ms=args.timeout_ms)
    return _play(bots, engine_root, map_path, args.replay, args.seed, conditions, args.json,
                 limits=match.limits_from(args))


def _play(bots: tuple[match.Bot, match.Bot], engine_root: Path, map_path: Path, replay_arg: Path | None,
          seed: int, conditions: ladder.Conditions, as_json: bool, compiled: bool = False,
          limits: match.ProcessLimits = match.ProcessLimits()) -> int:
    """Plays the match, writing its replay and, beside it, its log. Under the
    ladder's conditions the bots are compiled first, unless they are
    ``compiled`` files already."""
    if not conditions.hardened or compiled:
        return _play_as_given(bots, engine_root, map_path, replay_arg, seed, conditions, as_json, compiled,
                              limits=limits)
    with tempfile.TemporaryDirectory(prefix="tessar-run-") as scratch:
        played, refused = _compiled_for_ladder(bots, Path(scratch))
        if refused:
            for bot, refusals in refused:
                for refusal in refusals:
                    _error(f"bot {bot.team} ({bot.given}) failed validation: {printable(str(refusal))}")
            _error(LADDER_HINT)
            teams = "".join(bot.team for bot, _ in refused)
            return {"A": 10, "B": 11, "AB": 12}[teams]
        return _play_as_given(bots, engine_root, map_path, replay_arg, seed, conditions, as_json, False,
                              played=played, limits=limits)


def _compiled_for_ladder(bots: tuple[match.Bot, match.Bot], directory: Path):
    """The bots compiled as the ladder plays them, and those it refuses with why."""
    played, refused = [], []
    for bot in bots:
        if bot.main_file.name != match.BOT_MAIN_FILE:
            raise MatchError(f"bot {bot.team} ({bot.given}): the ladder plays a bot directory with its "
                             f"{match.BOT_MAIN_FILE}; play a single file with --source")
        try:
            played.append(match.Bot(bot.team, bot.given, ladder.compile_bot(bot.main_file.parent, directory)))
        except ladder.LadderRefused as refusal:
            refused.append((bot, refusal.refusals))
    return (played[0], played[-1]) if not refused else None, refused


def _play_as_given(bots: tuple[match.Bot, match.Bot], engine_root: Path, map_path: Path, replay_arg: Path | None,
                   seed: int, conditions: ladder.Conditions, as_json: bool, compiled: bool,
                   played: tuple[match.Bot, match.Bot] | None = None,
                   limits: match.ProcessLimits = match.ProcessLimits()) -> int:
    if replay_arg is None:
        replay_path = match.default_replay_path(*bots, seed)
    else:
        replay_arg.parent.mkdir(parents=True, exist_ok=True)
        replay_path = replay_arg
    log_path = matchlog.log_path(replay_path)
    timeout_ms = conditions.turn_timeout_ms
    setup = match.MatchSetup(*(played or bots), engine_root, map_path, replay_path, seed, timeout_ms, log_path,
                             hardened=conditions.hardened, limits=limits)
    record = matchlog.match_record(bots={bot.team: bot.main_file for bot in bots}, map_path=map_path,
                                   seed=seed, turn_timeout_ms=timeout_ms, replay=replay_path)
    record["mode"] = conditions.mode
    if compiled:  # the bots are their compiled files: a file's digest, as the tournament keeps it
        record["precompiled"] = True
        for bot in bots:
            record["bots"][bot.team]["digest"] = matchlog.file_digest(bot.main_file)
    with matchlog.MatchLog(log_path) as log:
        log.write(record)
    # The engine appends its lines while the match runs.
    try:
        outcome = match.play(setup, match.ProgressBar(sys.stderr))
    except KeyboardInterrupt:
        # The match process was interrupted too and kept the rounds played.
        outcome = match.MatchOutcome(status=match.INTERRUPTED_STATUS)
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
            print(result_table(outcome.result, conditions))
        return 0
    return _report_failure(outcome, bots, replay_path)


def _add_rerun(commands: argparse._SubParsersAction) -> None:
    rerun = commands.add_parser(
        "rerun", help="play a match again from its replay's log",
        description="Plays the match of a replay again: the same map, seed, time limit and mode "
                    "(the ladder's conditions or source mode), and the same bots unless others are "
                    "given, as recorded in the log beside the replay. Works for the replays of "
                    "'tessar run' and of 'tessar tournament' (sandboxed included). Says beforehand "
                    "what in the bots may make the rerun differ, and afterwards whether it did.",
    )
    rerun.add_argument("replay_file", type=Path, metavar="NAME.replay26",
                       help="a replay written by 'tessar run' or 'tessar tournament', with its "
                            "NAME.log.jsonl beside it")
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
    # Logs from before the ladder's conditions were the default were played from source.
    precompiled = bool(record.get("precompiled"))
    hardened = precompiled or record.get("mode") == ladder.MODE_LADDER
    given = {"A": args.bot_a, "B": args.bot_b}
    if precompiled and (given["A"] is None) != (given["B"] is None):
        raise MatchError("this match was played from compiled files: give both --bot-a and --bot-b, or neither")
    compiled = precompiled and given["A"] is None
    engine_root = match.find_engine_root(args.engine_root)
    bots = []
    for team in ("A", "B"):
        kept = record["bots"][team]
        bot = match.resolve_bot(team, given[team] or kept["path"], engine_root if given[team] else None)
        if given[team] is None:
            digest = matchlog.file_digest(bot.main_file) if compiled else matchlog.bot_digest(bot.main_file)
            if digest != kept["digest"]:
                _warn(f"bot {team} ({kept['path']}) has changed since the match was played")
        bots.append(bot)
    map_path = Path(record["map"])
    if not map_path.is_file():
        raise MatchError(f"map {map_path}: no such file")
    if matchlog.file_digest(map_path) != record["map_digest"]:
        _warn(f"map {map_path} has changed since the match was played")
    if record["engine_version"] != matchlog.engine_version():
        _warn(f"the match was played with engine {record['engine_version']}, this is {matchlog.engine_version()}")
    seed = record["seed"] if args.seed is None else args.seed
    same_match = args.seed is None and not (given["A"] or given["B"])
    if same_match:
        _warn_if_not_repeatable(bots, hardened, compiled, args.replay_file)
    conditions = ladder.Conditions(hardened=hardened, turn_timeout_ms=record["turn_timeout_ms"])
    replay_path = args.replay or match.default_replay_path(bots[0], bots[1], seed)
    try:
        status = _play((bots[0], bots[1]), engine_root, map_path, replay_path, seed, conditions, args.json,
                       compiled=compiled)
    finally:
        if args.replay is None:
            _drop_if_unwritten(replay_path)
    if same_match and status == 0:
        _compare_with_original(args.replay_file, replay_path)
    return status


def _warn_if_not_repeatable(bots: list[match.Bot], hardened: bool, compiled: bool, original: Path) -> None:
    """Says what may keep the rerun from writing the same replay."""
    reasons = []
    if not compiled:
        for bot in bots:
            reasons += [f"bot {bot.team}: {finding}"
                        for finding in nondeterminism.findings(bot.main_file.parent, hardened)]
    if reasons:
        _warn("this rerun may not play the same match:")
        for reason in reasons:
            print(f"  {reason}", file=sys.stderr)
    if timeouts := _original_timeouts(original):
        print(f"{PROG}: note: {timeouts} turn{'s' if timeouts != 1 else ''} timed out in the original match; "
              "a turn cut short may stop at another point this time", file=sys.stderr)


def _original_timeouts(original: Path) -> int:
    try:
        recorded = replay.read_replay(original)
    except (OSError, ReplayFileError):
        return 0
    return sum(output.timed_out for output in replay.unit_outputs(recorded))


def _compare_with_original(original: Path, rerun_replay: Path) -> None:
    """Tells whether the rerun wrote the same replay as the original match."""
    try:
        first, again = original.read_bytes(), rerun_replay.read_bytes()
    except OSError:
        return
    if first == again:
        print("tessar: the rerun's replay is identical to the original", file=sys.stderr)
        return
    differs = _first_different_round(original, rerun_replay)
    where = f" from round {differs} on" if differs is not None else ""
    _warn(f"the rerun played differently{where}: its replay is not identical to the original")


def _first_different_round(original: Path, rerun_replay: Path) -> int | None:
    try:
        turns = [replay.read_replay(path).turns for path in (original, rerun_replay)]
    except (OSError, ReplayFileError):
        return None
    for index, (a, b) in enumerate(zip(*turns)):
        if a != b:
            return index
    return min(len(turns[0]), len(turns[1])) if len(turns[0]) != len(turns[1]) else None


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
        _error(f"interrupted; {_kept_replay(replay_path)}")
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


def result_table(result: dict, conditions: ladder.Conditions | None = None) -> str:
    winner = result["winner"]
    lines = [
        f"winner     {'draw' if winner == 'draw' else 'team ' + winner}",
        f"condition  {printable(result['win_condition'])}",
        f"rounds     {result['turns']}",
    ]
    if conditions is not None:
        lines.append(f"played     {conditions.describe()}")
    if result.get("resign_message") is not None:
        lines.append(f"resigned   {result['resign_message']!r}")
    lines += [f"replay     {result['replay']}", "", f"{'':<10} {'A':>8} {'B':>8}"]
    for label, key in RESULT_ROWS:
        lines.append(f"{label:<10} {result['a_' + key]:>8} {result['b_' + key]:>8}")
    return "\n".join(lines)


def _round_number(text: str) -> int:
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"a round is a whole number from 0 on, not {text!r}")
    number = int(text)
    return number


def _summary(args: argparse.Namespace) -> int:
    if args.round is not None and (args.first is not None or args.last is not None):
        print(f"{PROG} replay summary: --round goes alone, without --from or --to", file=sys.stderr)
        return 2
    rounds = (replay.RoundRange(args.round, args.round) if args.round is not None
              else replay.RoundRange(args.first, args.last))
    recorded = replay.read_replay(args.path)
    sys.stdout.write(replay.summary(recorded, units=args.unit, every_round=args.rounds, rounds=rounds,
                                    timeout_places=matchlog.timeout_places(args.path)))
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
    parser.add_argument("--version", action="version", version=version_text())
    return viewer.run(parser.parse_args(argv)) or 0


def _os_error_text(error: OSError) -> str:
    if error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error)


def _error(message: str) -> None:
    print(f"{PROG}: {printable(message)}", file=sys.stderr)
