"""The engine's signed records of one match, and the key they are signed with.

A match process shares its address space, its descriptors and its output
with two bots, so nothing it prints and no exit status is evidence. The
engine signs what it reports with a key only this side and the engine know:
a fresh random key per match, handed over on a pipe the engine reads to its
end and closes before any bot code runs. Its records come back on a pipe of
their own, one per line: "<kind> <json> <hex HMAC-SHA256 of the rest>".

Besides the records of what happened ("result", "failed", "error", "blame"
when the engine ended the match on a team's account, such as at the hard
time limit, and "checked" after a check of the bots alone), the
engine marks each span of bot code with "run" and the team before it and
"idle" after it. Those markers never change within a match, so they are
recognised by comparing bytes; the last one that came through tells whose
code was running when a process died without a word.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import secrets
import select
import threading
from dataclasses import dataclass, field

KEY_BYTES = 32
RECORD_KINDS = (b"result", b"failed", b"error", b"blame", b"checked")
LONGEST_LINE = 8192  # an engine record is shorter; anything longer was written by a bot
READ_SIZE = 1 << 16


@dataclass
class Evidence:
    """What the engine vouched for; empty when it vouched for nothing."""
    result: dict | None = None
    replay_sha256: str | None = None
    failed: dict | None = None  # {"stage": ..., "teams": {"A": reason, ...}}
    error: str | None = None
    # {"team", "cause", "rounds", "finished", "winner", "win_condition", "replay_sha256"}:
    # the engine ended the match on that team's account, after writing the
    # replay of the rounds played (a finished match keeps its own result)
    blame: dict | None = None
    checked: bool = False  # both bots passed validation and the trial load
    running: str | None = None  # the team whose code ran at the last marker; None when idle
    rejected_lines: int = 0  # lines that looked like records but were not signed with the key


def _signature(key: bytes, body: bytes) -> bytes:
    return hmac.new(key, body, hashlib.sha256).hexdigest().encode()


def _line(key: bytes, kind: str, payload) -> bytes:
    body = f"{kind} {json.dumps(payload, sort_keys=True, separators=(',', ':'), ensure_ascii=True)}".encode()
    return body + b" " + _signature(key, body)


class Channel:
    """One match's key pipe and report pipe. Give `child_fds` to the match
    process, call `started` once it runs, then `collect` until it ends."""

    def __init__(self) -> None:
        self._key = secrets.token_bytes(KEY_BYTES)
        self.key_fd, key_writer = os.pipe()
        try:
            os.write(key_writer, self._key)  # far below a pipe's capacity
        finally:
            os.close(key_writer)
        self._reader, self.report_fd = os.pipe()
        self._markers = {_line(self._key, "run", team): team for team in ("A", "B")}
        self._markers[_line(self._key, "idle", None)] = None
        self.evidence = Evidence()
        self._thread: threading.Thread | None = None
        self._stop = threading.Event()

    @property
    def child_fds(self) -> tuple[int, int]:
        return self.key_fd, self.report_fd

    def started(self) -> None:
        """Closes this side's copies of the child's ends and starts reading."""
        for fd in (self.key_fd, self.report_fd):
            os.close(fd)
        self._thread = threading.Thread(target=self._read, name="match-report", daemon=True)
        self._thread.start()

    def close(self) -> None:
        """Stops reading: the match process is gone (or never started), and
        whatever it left in the pipe is read first. Closing again does nothing."""
        if self._reader < 0:
            return
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        else:  # never started: the child's ends are still open here
            for fd in (self.key_fd, self.report_fd):
                os.close(fd)
        os.close(self._reader)
        self._reader = -1

    def _read(self) -> None:
        pending = b""
        while True:
            ready, _, _ = select.select([self._reader], [], [], 0.2)
            if not ready:
                # A process the match left behind may hold the pipe open:
                # once the match process is gone, what is there is all.
                if self._stop.is_set():
                    break
                continue
            chunk = os.read(self._reader, READ_SIZE)
            if not chunk:
                break
            lines = (pending + chunk).split(b"\n")
            pending = lines.pop()
            if len(pending) > LONGEST_LINE:
                pending = b""
            for line in lines:
                self._take(line)

    def _take(self, line: bytes) -> None:
        if line in self._markers:
            self.evidence.running = self._markers[line]
            return
        kind, _, rest = line.partition(b" ")
        if kind not in RECORD_KINDS or len(line) > LONGEST_LINE:
            return
        body, _, signature = line.rpartition(b" ")
        if not hmac.compare_digest(_signature(self._key, body), signature):
            self.evidence.rejected_lines += 1
            return
        payload = json.loads(body.partition(b" ")[2])
        if kind == b"result":
            self.evidence.result = payload["result"]
            self.evidence.replay_sha256 = payload["replay_sha256"]
        elif kind == b"failed":
            self.evidence.failed = payload
        elif kind == b"blame":
            self.evidence.blame = payload
            self.evidence.replay_sha256 = payload["replay_sha256"]
            if payload["finished"]:  # ended after its last round: the result stands
                self.evidence.result = {key: payload[key] for key in ("winner", "win_condition")}
                self.evidence.result["turns"] = payload["rounds"]
        elif kind == b"checked":
            self.evidence.checked = True
        else:
            self.evidence.error = payload["message"]
