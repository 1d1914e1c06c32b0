"""tessar tournament: the command line, and the loop that hands matches to a
back-end and records each one as it finishes."""

from __future__ import annotations

import argparse
import fcntl
import json
import os
import queue
import sys
import tempfile
from collections import deque
from dataclasses import dataclass, replace
from pathlib import Path

from tessar_tools.admission import ladder
from tessar_tools.maps import mapsets
from tessar_tools.matches import match, matchlog

from tessar_tools.terminal import printable

from . import judge, play, plan, troubles
from .backends import DaskBackend, LocalBackend
from .isolation import sandbox
from .results import explain, report
from .results.ratings import standings
from .store import MatchRow, Store, Verdict

DATABASE_NAME = "results.sqlite3"
REPLAYS_DIR = "replays"
COMPILED_DIR = "compiled"  # source bots compiled for a sandboxed tournament
PLOT_NAME = "standings.png"
JSON_NAME = "results.json"
STANDINGS_CSV = "standings.csv"
MATCHES_CSV = "matches.csv"
LOCK_NAME = ".lock"
POLL_SECONDS = 0.25
# What each mode promises, said at the start of every tournament.
TRUST_UNSANDBOXED = ("trusted mode: the bots run with your rights, outside any sandbox, and can read, "
                     "change or forge anything you can; play only bots you vouch for")
TRUST_SANDBOXED = ("sandboxed mode: every bot is compiled hardened here and played in the sandbox; "
                   "results are signed by the engine")
UNSANDBOXED_REFUSAL = ("without --sandbox the bots run with your rights and can forge or void any "
                       "result: give --sandbox for bots from others, or --trusted if you vouch for "
                       "every bot")

EPILOG = f"""\
The output directory holds {DATABASE_NAME} (one row per match), {REPLAYS_DIR}/ (each replay
with its match log NAME{matchlog.LOG_SUFFIX} beside it), {PLOT_NAME} and the exports. Rerunning the same command resumes: finished matches are kept, unfinished
ones are played again. Exit status: 0 every match finished (whatever its outcome); 1 an
error, or matches left unplayed by worker errors; 2 usage error; 130 interrupted."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = "Plays a round-robin tournament between bots on one or more maps."
    parser.epilog = EPILOG
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.add_argument("bots", nargs="+", metavar="BOT",
                        help="a bot directory holding main.py, its main file, or the name of a shipped "
                             "example bot (with --precompiled: "
                             "a precompiled file); NAME=PATH names it, else it is named after its "
                             "directory or file")
    parser.add_argument("--map", dest="maps", action="append", metavar="MAP",
                        help="map file or shipped map name, NAME=PATH to name it; repeat for more "
                             "maps (default: the default map)")
    mapsets.add_arguments(parser)
    parser.add_argument("--games", type=_even, default=2, metavar="N",
                        help="games per pair of bots on each map, an even number: half with each "
                             "bot as team A (default 2)")
    parser.add_argument("--seed", type=match.unsigned_argument, default=1, metavar="N",
                        help="tournament seed; each match's seed is derived from it (default 1)")
    parser.add_argument("--timeout-ms", type=match.unsigned_argument, default=ladder.DEFAULT_TURN_TIMEOUT_MS,
                        metavar="N", help="time limit per turn in milliseconds; 0 for none (default "
                                          f"{ladder.DEFAULT_TURN_TIMEOUT_MS}, as for tessar run)")
    parser.add_argument("--out", type=Path, default=Path("tournament"), metavar="DIR",
                        help="output directory for the database, replays and reports (default ./tournament)")
    parser.add_argument("--workers", type=_positive, default=os.cpu_count() or 1, metavar="N",
                        help="matches played at once on this machine (default: number of cores)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="play on a Dask cluster instead, e.g. tcp://host:8786")
    parser.add_argument("--shared-paths", action="store_true",
                        help="with --scheduler: the workers see the bots, maps, output directory and "
                             "engine root at the same paths; otherwise files travel with the tasks")
    parser.add_argument("--precompiled", action="store_true",
                        help="bots are precompiled files (tessar-compile), played by tessar-match")
    parser.add_argument("--sandbox", action="store_true",
                        help="run each match process inside bubblewrap, without network, with limits and "
                             "a system-call filter; source bots are compiled first and played precompiled")
    parser.add_argument("--team-processes", action="store_true",
                        help="with --sandbox: play each match as three processes, the engine's and each "
                             "team's in a sandbox of its own, instead of one sandboxed process")
    parser.add_argument("--trusted", action="store_true",
                        help="play without --sandbox: every bot runs with your rights, so give only bots "
                             "you vouch for")
    parser.add_argument("--memory-mb", type=_positive, default=sandbox.Limits.memory_mb, metavar="N",
                        help="with --sandbox: address-space limit of a match process "
                             f"(default {sandbox.Limits.memory_mb})")
    parser.add_argument("--cpu-seconds", type=_positive, default=sandbox.Limits.cpu_seconds, metavar="N",
                        help=f"with --sandbox: CPU time limit of a match process (default "
                             f"{sandbox.Limits.cpu_seconds})")
    parser.add_argument("--match-timeout", type=float, default=1800, metavar="SECONDS",
                        help="wall-clock limit of a match; 0 for none (default 1800)")
    parser.add_argument("--retries", type=match.unsigned_argument, default=2, metavar="N",
                        help="times a match is played again after its process or worker was killed "
                             "from outside (default 2)")
    parser.add_argument("--json", action="store_true", help=f"write standings and matches to {JSON_NAME}")
    parser.add_argument("--csv", action="store_true", help=f"write {STANDINGS_CSV}, {MATCHES_CSV}, "
                        "head_to_head.csv, maps.csv and failures.csv")
    parser.add_argument("--html", action="store_true",
                        help=f"write {explain.INDEX_NAME}, an index of the replays linking each one's viewer "
                             "page (written beside the replay)")
    parser.add_argument("--engine-root", type=Path, metavar="DIR",
                        help="directory holding py/tessar (default: as for tessar run)")


def _positive(text: str) -> int:
    value = match.unsigned_argument(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _even(text: str) -> int:
    value = _positive(text)
    if value % 2:
        raise argparse.ArgumentTypeError(f"must be even, so that each bot plays both seats equally: {text}")
    return value


def run(args: argparse.Namespace) -> int:
    if args.shared_paths and not args.scheduler:
        print("tessar tournament: --shared-paths goes with --scheduler", file=sys.stderr)
        return 2
    if args.team_processes and not args.sandbox:
        print("tessar tournament: --team-processes goes with --sandbox", file=sys.stderr)
        return 2
    args.one_process = not args.team_processes
    if not args.sandbox and not args.trusted:
        print(f"tessar tournament: {UNSANDBOXED_REFUSAL}", file=sys.stderr)
        return 2
    print(f"tessar tournament: {TRUST_SANDBOXED if args.sandbox else TRUST_UNSANDBOXED}", file=sys.stderr)
    try:
        return _run(args)
    except (plan.PlanError, match.MatchError, sandbox.SandboxError) as error:
        print(f"tessar tournament: {printable(error)}", file=sys.stderr)
        return 1


@dataclass
class Entrants:
    bots: dict[str, plan.Bot]  # as they are played: compiled, in a sandboxed tournament of source bots
    maps: dict[str, plan.Map]
    failing: dict[str, str]  # bots that forfeit every game, with the reason


def _run(args: argparse.Namespace) -> int:
    engine_root = match.find_engine_root(args.engine_root)
    bots = [plan.resolve_bot(given, args.precompiled, engine_root) for given in args.bots]
    given_maps = mapsets.chosen(args.maps, args.map_set, args.generate, args.seed, args.out, engine_root,
                                [str(engine_root / match.DEFAULT_MAP)])
    maps = [plan.resolve_map(given, engine_root) for given in given_maps]
    plan.check_unique("bot", bots)
    plan.check_unique("map", maps)
    planned = plan.schedule(bots, maps, args.games, args.seed)
    if args.sandbox and not args.scheduler:
        sandbox.check()
    args.out.mkdir(parents=True, exist_ok=True)
    out = args.out.resolve()
    with open(out / LOCK_NAME, "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise plan.PlanError(f"another tournament is running in {out}") from None
        store = Store(out / DATABASE_NAME)
        try:
            store.check_settings({"seed": args.seed, "turn_timeout_ms": args.timeout_ms,
                                  "precompiled": args.precompiled})
            store.register(bots, maps)
            store.add_schedule(planned)
            store.requeue_interrupted()
            played, failing = plan.admitted(bots, args.sandbox, args.precompiled, out / COMPILED_DIR)
            entrants = Entrants({b.name: b for b in played}, {m.name: m for m in maps}, failing)
            return Tournament(args, out, store, entrants, engine_root, {m.key for m in planned}).run()
        finally:
            store.close()


class Tournament:
    def __init__(self, args: argparse.Namespace, out: Path, store: Store, entrants: Entrants,
                 engine_root: Path, keys: set[str]) -> None:
        self.args = args
        self.out = out
        self.store = store
        self.entrants = entrants
        self.engine_root = engine_root
        self.keys = keys
        self.limits = (sandbox.Limits(memory_mb=args.memory_mb, cpu_seconds=args.cpu_seconds)
                       if args.sandbox else None)
        self.wall_timeout = args.match_timeout or None
        self.precompiled = args.precompiled or args.sandbox
        self.done: queue.Queue = queue.Queue()
        self.in_flight: dict[int, MatchRow] = {}
        self.worker_failures: dict[int, int] = {}
        self.unplayed: list[str] = []
        self.log_digests: dict[tuple[Path, str | None], str] = {}  # entrants' digests, for match logs

    def run(self) -> int:
        rows = self.store.rows(self.keys)
        waiting = deque(row for row in rows if row.status != "finished")
        progress = self._progress(rows, waiting)
        interrupted = False
        if waiting and not self._decided():
            backend = (DaskBackend(self.args.scheduler, self.args.shared_paths) if self.args.scheduler
                       else LocalBackend(self.args.workers))
            (self.out / REPLAYS_DIR).mkdir(exist_ok=True)
            try:
                waiting = self._forfeit_failing(backend, waiting, progress)
                self._play(backend, waiting, progress)
            except KeyboardInterrupt:
                interrupted = True
            finally:
                backend.close(interrupted=interrupted)
                progress.close()
        return self._finish(progress, interrupted)

    def _forfeit_failing(self, backend, waiting: deque, progress: report.Progress) -> deque:
        """Checks every bot once before the first match (validated and
        trial-loaded against itself) and records the games of those that
        fail as forfeited, without playing them; the matches left to play."""
        failing = dict(self.entrants.failing)
        checks = queue.Queue()
        names = sorted({name for row in waiting for name in (row.bot_a, row.bot_b)} - set(failing))
        first_map = self.entrants.maps[waiting[0].map]
        for index, name in enumerate(names):
            bot = backend.reference(self.entrants.bots[name])
            job = play.Job(-1 - index, 1, self.args.timeout_ms, self.precompiled, self.limits,
                           self.wall_timeout, self._engine_root_for_jobs(), check=True,
                           one_process=self.args.one_process)
            backend.submit(job, (bot, bot, backend.reference(first_map)),
                           lambda job, outcome: checks.put((job, outcome)))
        for _ in names:
            job, outcome = checks.get()
            reason = None if isinstance(outcome, BaseException) else judge.pre_check(outcome)
            if reason is not None:
                failing[names[-1 - job.match_id]] = reason
        for name, reason in sorted(failing.items()):
            refused = (self.args.sandbox and not self.args.precompiled and name in self.entrants.failing
                       and ladder.refusals_apart(self.entrants.bots[name].path))
            if refused:
                failing[name] = _announce_refusal(progress, name, self.entrants.bots[name].path, refused)
            else:
                progress.line(f"bot {name} fails before its first match and forfeits every game: {reason}")
        left = deque()
        for row in waiting:
            seats = "".join(seat for seat, name in (("A", row.bot_a), ("B", row.bot_b)) if name in failing)
            if not seats:
                left.append(row)
                continue
            if seats == "AB":
                verdict = Verdict("both_failed", None, "AB",
                                  f"A {failing[row.bot_a]}; B {failing[row.bot_b]}")
            else:
                verdict = Verdict("forfeit", judge.OTHER_SEAT[seats], seats,
                                  failing[row.bot_a if seats == "A" else row.bot_b])
            self.store.mark_running(row.id)
            progress.finished(self.store.finish(row.id, verdict, exit_status=None, result=None, replay=None,
                                                duration=0.0, worker=None))
        return left

    def _engine_root_for_jobs(self) -> str | None:
        return str(self.engine_root) if not self.args.scheduler or self.args.shared_paths else None

    def _progress(self, rows: list[MatchRow], waiting: deque) -> report.Progress:
        """What shows the matches as they finish."""
        return report.Progress(sys.stderr, len(rows), len(rows) - len(waiting))

    def _window(self, backend) -> int:
        """How many matches are handed out at once: twice the workers' slots,
        so that a worker finds its next match waiting."""
        return 2 * backend.slots

    def _decided(self) -> bool:
        """Whether the matches still waiting need no playing; a tournament
        plays them all."""
        return False

    def _play(self, backend, waiting: deque, progress: report.Progress) -> None:
        window = self._window(backend)
        while True:
            while waiting and not self._decided() and len(self.in_flight) < window:
                self._submit(backend, waiting.popleft())
            if not self.in_flight:
                return
            try:
                job, outcome = self.done.get(timeout=POLL_SECONDS)
            except queue.Empty:
                self._show(progress, backend, waiting, finished=False)
                continue
            row = self.in_flight.pop(job.match_id)
            if self._record(row, job, outcome, progress):
                waiting.appendleft(row)
            self._show(progress, backend, waiting, finished=True)

    def _show(self, progress: report.Progress, backend, waiting: deque, finished: bool) -> None:
        """Brings the display up to date, after a match finished or while
        none did."""
        running = min(len(self.in_flight), backend.slots)
        if finished:
            progress.refresh(self._standings, running, force=not (waiting or self.in_flight))
        else:
            progress.refresh(self._standings, running)

    def _submit(self, backend, row: MatchRow) -> None:
        row = self.store.mark_running(row.id)
        job = play.Job(row.id, row.seed, self.args.timeout_ms, self.precompiled, self.limits,
                       self.wall_timeout, self._engine_root_for_jobs(), one_process=self.args.one_process)
        refs = tuple(backend.reference(e) for e in (self.entrants.bots[row.bot_a],
                                                     self.entrants.bots[row.bot_b],
                                                     self.entrants.maps[row.map]))
        self.in_flight[row.id] = row
        backend.submit(job, refs, lambda job, outcome: self.done.put((job, outcome)))

    def _record(self, row: MatchRow, job: play.Job, outcome, progress: report.Progress) -> bool:
        """Stores a finished match; True when it is to be played again."""
        if isinstance(outcome, BaseException):
            failures = self.worker_failures[row.id] = self.worker_failures.get(row.id, 0) + 1
            text = f"{type(outcome).__name__}: {outcome}"
            if failures <= self.args.retries:
                progress.line(f"{row.key}: the worker failed ({text}); playing it again")
                return True
            progress.line(f"{row.key}: the worker failed ({text}); left unplayed")
            self.unplayed.append(f"{row.key}: {text}")
            self.store.mark_pending(row.id)
            return False
        verdict = judge.judge(outcome, self.wall_timeout)
        if judge.worth_retrying(verdict, outcome, row.attempts, self.args.retries):
            progress.line(f"{row.key}: fault ({verdict.reason}); playing it again")
            return True
        if verdict.outcome == "fault" and row.attempts > 1:
            verdict = replace(verdict, reason=f"{verdict.reason} (repeated: played {row.attempts} times)")
        replay = self._keep_replay(row, outcome)
        if outcome.replay_bytes is not None and (counted := troubles.count(outcome.replay_bytes)):
            self.store.record_troubles(row.id, counted.timeouts, counted.crashes)
        result = None if outcome.result is None else {**outcome.result, "replay": replay}
        if replay is not None:
            self._keep_log(row, Path(replay), outcome, verdict, result)
        finished = self.store.finish(row.id, verdict, exit_status=outcome.status, result=result,
                                     replay=replay, duration=outcome.duration, worker=outcome.worker)
        progress.finished(finished)
        return False

    def _keep_replay(self, row: MatchRow, outcome: play.Report) -> str | None:
        """Writes the match's signed replay (of a played match, or of the
        rounds played before the engine ended it on a team's account) into
        the replays folder; its path relative to the output directory, or
        None when there is none."""
        if outcome.replay_bytes is None:
            return None
        relative = Path(REPLAYS_DIR) / f"{row.stem}{match.REPLAY_SUFFIX}"
        self._write_whole(self.out / relative, outcome.replay_bytes)
        return str(relative)

    def _keep_log(self, row: MatchRow, replay: Path, outcome: play.Report, verdict: Verdict,
                  result: dict | None) -> None:
        """Writes the match log beside its replay: this side's description of
        the match, the engine's lines (which the bots could write into: kept
        for people, never read for results) and how the match counted."""
        record = self._match_record(row, replay)
        if verdict.outcome == "played" and result is not None:
            last = {"event": "result", **result}
        else:
            last = {"event": "failure", "status": outcome.status}
        last["counted"] = {"outcome": verdict.outcome, "winner": verdict.winner, "failed": verdict.failed,
                           "reason": verdict.reason}
        text = (json.dumps(record, ensure_ascii=False) + "\n").encode() + outcome.log_bytes
        text += (json.dumps(last, ensure_ascii=False) + "\n").encode()
        self._write_whole(matchlog.log_path(self.out / replay), text)

    def _match_record(self, row: MatchRow, replay: Path) -> dict:
        bots = {seat: self.entrants.bots[name] for seat, name in (("A", row.bot_a), ("B", row.bot_b))}
        map_ = self.entrants.maps[row.map]
        return {
            "event": "match",
            "format": matchlog.FORMAT_VERSION,
            "engine_version": matchlog.engine_version(),
            "seed": row.seed,
            "turn_timeout_ms": self.args.timeout_ms,
            "round_base": matchlog.ROUND_BASE,
            "map": str(map_.path.resolve()),
            "map_digest": self._digest(map_.path, None),
            "bots": {seat: {"name": bot.name, "path": str(bot.main_file.resolve()),
                            "digest": self._digest(bot.path, bot.main_name)} for seat, bot in bots.items()},
            "precompiled": self.precompiled,
            "replay": str(replay),
            "tournament_match": row.key,
        }

    def _digest(self, path: Path, main_name: str | None) -> str:
        """A file's digest, or a source bot's as tessar run logs it; once per entrant."""
        key = (path, main_name)
        if key not in self.log_digests:
            self.log_digests[key] = (matchlog.bot_digest(path / main_name) if main_name
                                     else matchlog.file_digest(path))
        return self.log_digests[key]

    def _write_whole(self, target: Path, content: bytes) -> None:
        """Writes a file of the output directory at once: staged, then renamed."""
        fd, staging = tempfile.mkstemp(dir=target.parent, prefix=".writing-")
        try:
            with os.fdopen(fd, "wb") as staged:
                staged.write(content)
            os.replace(staging, target)
        except BaseException:
            os.unlink(staging)
            raise

    def _standings(self):
        return standings(list(self.entrants.bots), self.store.rows(self.keys))

    def _finish(self, progress: report.Progress, interrupted: bool) -> int:
        rows = self.store.rows(self.keys)
        current = self._standings()
        print(report.standings_table(current))
        explained = explain.explain(list(self.entrants.bots), rows, self.store.troubles())
        print("\n" + explain.terminal_report(explained))
        if forfeits := _forfeit_reasons(rows):
            print("\nforfeits:\n" + forfeits)
        report.write_plot(self.out / PLOT_NAME, current)
        explain.write_matrix_plot(self.out / explain.MATRIX_PLOT_NAME, explained)
        if self.args.json:
            report.write_json(self.out / JSON_NAME, current, rows, extra=explained.as_dict())
        if self.args.csv:
            report.write_csv(self.out / STANDINGS_CSV, self.out / MATCHES_CSV, current, rows)
            explain.write_csv(self.out, explained)
        if getattr(self.args, "html", False):
            index = explain.write_replay_index(self.out, rows, _viewer_page)
            print(f"replays: {index}")
        finished = [row for row in rows if row.status == "finished"]
        counts = {kind: sum(row.outcome == kind for row in finished)
                  for kind in ("played", "forfeit", "both_failed", "fault")}
        print(f"\n{len(finished)}/{len(rows)} matches finished: {counts['played']} played, "
              f"{counts['forfeit']} forfeited, {counts['both_failed']} with both bots failing, "
              f"{counts['fault']} engine or process faults; results in {self.out}")
        if interrupted:
            print("tessar tournament: interrupted; run the same command again to resume", file=sys.stderr)
            return match.INTERRUPTED_STATUS
        if self.unplayed:
            print(f"tessar tournament: {len(self.unplayed)} matches left unplayed by worker errors "
                  "(run the same command again to retry):", file=sys.stderr)
            for line in self.unplayed:
                print(f"  {printable(line)}", file=sys.stderr)
            return 1
        return 0


def _viewer_page(replay: Path) -> Path | None:
    """The viewer page of a kept replay, written beside it once; None when it cannot be."""
    from tessar_tools import viewer

    page = viewer.default_output(replay)
    try:
        if page.is_file() and page.stat().st_mtime >= replay.stat().st_mtime:
            return page
        return viewer.write_viewer(replay)
    except (OSError, ValueError):
        return None


def _announce_refusal(progress: report.Progress, name: str, path: Path, refusals: list[str]) -> str:
    """Says loudly, before any match, that the ladder's compile check refuses
    a bot and why, in the words of tessar check; the forfeit reason."""
    count = len(refusals)
    progress.line(f"tessar tournament: REFUSED: bot {name} ({path}) does not pass the ladder's compile check "
                  f"({count} refusal{'s' if count != 1 else ''}) and forfeits every game:")
    for refusal in refusals:
        progress.line(f"  {refusal}")
    progress.line(f"  ('tessar check {path}' lists the same)")
    return "refused by the ladder's compile check: " + "; ".join(refusals)


def _forfeit_reasons(rows: list[MatchRow]) -> str:
    """Why each bot forfeited, one line per bot and reason, with how often."""
    counted: dict[tuple[str, str], int] = {}
    for row in rows:
        if row.status != "finished" or row.outcome not in ("forfeit", "both_failed"):
            continue
        for seat, name in (("A", row.bot_a), ("B", row.bot_b)):
            if seat in (row.failed or ""):
                key = (name, printable(row.reason or "no reason recorded"))
                counted[key] = counted.get(key, 0) + 1
    width = max((len(name) for name, _ in counted), default=0)
    return "\n".join(f"  {name:<{width}}  {count} x {reason}" for (name, reason), count in sorted(counted.items()))
