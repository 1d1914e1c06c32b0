"""Where matches run: worker threads of this process, each driving one match
process at a time, or the workers of a Dask cluster.

Both report a finished task by calling ``on_done(job, report_or_error)``
from a thread of their own; the tournament's main thread does all database
work. How an entrant reaches a match (``reference``) depends on the back-end:
locally and with shared paths it is the path of its main file; otherwise it
is its files' bytes, sent with each task.
"""

from __future__ import annotations

import sys
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Callable

from . import play
from .plan import Bot, Map, bot_files

OnDone = Callable[[play.Job, "play.Report | BaseException"], None]


class LocalBackend:
    def __init__(self, workers: int) -> None:
        self.slots = workers
        self._pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="match")

    def reference(self, entrant: Bot | Map) -> Path:
        return entrant.main_file if isinstance(entrant, Bot) else entrant.path

    def submit(self, job: play.Job, refs: tuple, on_done: OnDone) -> None:
        future = self._pool.submit(play.run_job, job, *refs)
        future.add_done_callback(lambda f: on_done(job, _outcome(f)))

    def close(self, interrupted: bool = False) -> None:
        if interrupted:
            play.stop_all()
        self._pool.shutdown(wait=True, cancel_futures=interrupted)


class DaskBackend:
    """A dask.distributed cluster. Its workers need this package installed
    (and bubblewrap, for --sandbox); a worker lost while playing a match has
    that task rescheduled by the scheduler."""

    def __init__(self, address: str, shared_paths: bool) -> None:
        from distributed import Client

        self._client = Client(address)
        self._shared_paths = shared_paths
        self._files: dict[tuple[str, str], play.Files] = {}
        if not self._client.nthreads():
            # Tasks would wait for a worker in silence.
            print(f"tessar: no workers connected to the scheduler at {address}; waiting for one "
                  f"(start one with 'dask worker {address}', or press Ctrl-C)", file=sys.stderr, flush=True)
            self._client.wait_for_workers(1)
        self.slots = max(1, sum(self._client.nthreads().values()))

    def reference(self, entrant: Bot | Map):
        if self._shared_paths:
            return entrant.main_file if isinstance(entrant, Bot) else entrant.path
        # The bytes go with every task rather than being scattered once:
        # scattered data dies with the worker holding it, a task's arguments
        # do not.
        key = (type(entrant).__name__, entrant.name)
        if key not in self._files:
            self._files[key] = _files_of(entrant)
        return self._files[key]

    def submit(self, job: play.Job, refs: tuple, on_done: OnDone) -> None:
        future = self._client.submit(play.run_job, job, *refs, pure=False,
                                     key=f"tessar-match-{job.match_id}-{uuid.uuid4().hex[:12]}")
        future.add_done_callback(lambda f: on_done(job, _outcome(f)))

    def close(self, interrupted: bool = False) -> None:
        self._client.close()


def _outcome(future) -> "play.Report | BaseException":
    try:
        error = future.exception()
    except BaseException as cancelled:
        return cancelled
    return future.result() if error is None else error


def _files_of(entrant: Bot | Map) -> play.Files:
    if isinstance(entrant, Map):
        return play.Files.read(entrant.digest, entrant.path.parent, [Path(entrant.path.name)],
                               entrant.path.name)
    if entrant.main_name is None:  # a precompiled file
        return play.Files.read(entrant.digest, entrant.path.parent, [Path(entrant.path.name)],
                               entrant.path.name)
    return play.Files.read(entrant.digest, entrant.path, bot_files(entrant.path), entrant.main_name)
