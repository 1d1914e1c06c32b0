"""The channel between a sandboxed engine process and one team process,
made by the worker that starts both: a sealed shared-memory region and a
socket pair whose hang-up tells the engine the team process has ended.

The region's size and seals are the engine's (it refuses any other); the
worker only makes it, hands the same descriptor to both sandboxes, and never
maps it.
"""

from __future__ import annotations

import fcntl
import os
import socket
from dataclasses import dataclass

REGION_SIZE = 256 * 1024
# Neither side can resize the region under the other, nor unseal it.
SEALS = fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SEAL


@dataclass
class Channel:
    region: int  # the memory file, for both ends
    engine_end: int  # the engine's end of the hang-up pair
    team_end: int  # the team process's end

    def close(self) -> None:
        for fd in (self.region, self.engine_end, self.team_end):
            if fd >= 0:
                os.close(fd)
        self.region = self.engine_end = self.team_end = -1


def make_channel() -> Channel:
    """A new channel; its descriptors are not inherited over exec unless
    passed on purpose (pass_fds)."""
    region = os.memfd_create("tessar-channel", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    try:
        os.ftruncate(region, REGION_SIZE)
        fcntl.fcntl(region, fcntl.F_ADD_SEALS, SEALS)
        engine_end, team_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    except BaseException:
        os.close(region)
        raise
    return Channel(region, engine_end.detach(), team_end.detach())
