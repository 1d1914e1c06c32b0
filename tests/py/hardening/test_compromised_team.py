"""A team process taken over by its own bot: with the test-only memory
helper (`tessar_poke`, in the builtins of every unit of a tessar-team built
with TESSAR_TEST_HELPERS) a bot reads and writes its whole process, as a
memory bug would let it. Whatever it does there, it can only lose: the
engine refuses what it forges, blames only its team, and writes the replay
of the rounds played. These tests need that build: `make sanitize-module`
makes one and plays them."""
from __future__ import annotations

import os
import pathlib
import struct
import subprocess
import sys

import pytest

from engine import MAPS, ROOT, Outcome, load_replay, write_bot

pytestmark = [
    pytest.mark.sanitize,
    pytest.mark.skipif(not os.environ.get("TESSAR_TEST_HELPERS"),
                       reason="needs tessar-team built with TESSAR_TEST_HELPERS (make sanitize-module)"),
]

BIN = pathlib.Path(sys.executable).parent
TESSAR_MATCH = os.environ.get("TESSAR_MATCH_PROGRAM", str(BIN / "tessar-match"))
STARTER = ROOT / "examples" / "bots" / "starter"

# The team's mailbox, the first 64 KiB of its channel: a sequence and a
# "sleeping" word, then the message from offset 64.
HEADER = struct.Struct("<IHH")
REQUEST_KIND = 34
ARGUMENT_SLOTS = 5 * 20


def request(method: int) -> bytes:
    body = struct.pack("<HBB", method, 0, 0) + bytes(ARGUMENT_SLOTS) + struct.pack("<I", 0)
    return HEADER.pack(HEADER.size + len(body), REQUEST_KIND, 0) + body


# A forged message, and how the engine's line names what was wrong with it.
FORGED = {
    "unknown kind": (HEADER.pack(HEADER.size, 999, 0), "unknown message kind"),
    "longer than its box": (HEADER.pack(0xFFFFFFFF, REQUEST_KIND, 0) + bytes(64), "message larger than its box"),
    "method out of the table": (request(0xFFFF), "field out of range"),
    "flags set": (HEADER.pack(HEADER.size + 4 + ARGUMENT_SLOTS + 4, REQUEST_KIND, 1)
                  + struct.pack("<HBB", 0, 0, 0) + bytes(ARGUMENT_SLOTS + 4), "reserved or unused field set"),
}

# In its third turn, posts the forged message into its own mailbox as the
# team process would (the bytes, the sequence raised, the engine woken), then
# keeps its process busy until the engine ends it.
FORGER = """
    class Player:
        def __init__(self):
            self.turns = 0

        def run(self, c):
            self.turns += 1
            if self.turns < 3:
                return
            base, size = tessar_poke.region()
            message = bytes.fromhex({message!r})
            tessar_poke.write(base + 64, message)
            sequence = int.from_bytes(tessar_poke.read(base, 4), "little")
            tessar_poke.write(base, ((sequence + 1) % 2 ** 32).to_bytes(4, "little"))
            tessar_poke.wake(base)
            while True:
                pass
    """

# In its third turn, writes where nothing is mapped: its process falls over.
SMASHER = """
    class Player:
        def __init__(self):
            self.turns = 0

        def run(self, c):
            self.turns += 1
            if self.turns == 3:
                tessar_poke.write(0, b"gone")
    """


def tessar_match(*args, cwd) -> Outcome:
    proc = subprocess.run([TESSAR_MATCH, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=300)
    return Outcome(proc.returncode, proc.stdout, proc.stderr)


def play(tmp_path, attacker_source: str, team: str, precompiled: bool) -> Outcome:
    attacker = write_bot(tmp_path / "attacker", attacker_source)
    a, b = (attacker, STARTER / "main.py") if team == "A" else (STARTER / "main.py", attacker)
    options = ["--team-processes", "--timeout-ms", "0"]
    if precompiled:
        compiled = []
        for name, bot in (("a", a), ("b", b)):
            out = tmp_path / f"{name}.tsc"
            subprocess.run([str(BIN / "tessar-compile"), str(pathlib.Path(bot).parent), str(out)], check=True,
                           capture_output=True)
            compiled.append(out)
        a, b = compiled
        options.append("--precompiled")
    return tessar_match("--a", a, "--b", b, "--map", MAPS / "default.map26", "--seed", "3",
                        "--replay", "match.replay26", *options, cwd=tmp_path)


def assert_lost_on_its_own_account(outcome: Outcome, tmp_path, team: str, cause: str) -> None:
    assert outcome.status == (10 if team == "A" else 11), outcome.stderr
    assert f"team {team} loses" in outcome.stderr
    other = "B" if team == "A" else "A"
    assert f"team {other} loses" not in outcome.stderr
    replay = load_replay(tmp_path / "match.replay26")
    assert replay.winner == (1 if team == "A" else 0)
    assert replay.win_condition == cause
    # The two rounds before the attack are there, sealed.
    assert len(replay.turns) == 2


@pytest.mark.parametrize("precompiled", [False, True], ids=["source", "precompiled"])
@pytest.mark.parametrize("forged", list(FORGED), ids=list(FORGED))
def test_a_forged_message_loses_the_forger_the_match(tmp_path, forged, precompiled):
    message, why = FORGED[forged]
    outcome = play(tmp_path, FORGER.format(message=message.hex()), "A", precompiled)
    assert_lost_on_its_own_account(outcome, tmp_path, "A", "invalid_message")
    assert f"[engine] team A's process sent an invalid message ({why})" in outcome.stderr


@pytest.mark.parametrize("precompiled", [False, True], ids=["source", "precompiled"])
@pytest.mark.parametrize("team", ["A", "B"])
def test_a_team_that_wrecks_its_own_process_loses_alone(tmp_path, team, precompiled):
    outcome = play(tmp_path, SMASHER, team, precompiled)
    assert_lost_on_its_own_account(outcome, tmp_path, team, "process_ended")


# Searches every private, writable part of its process (heap, stacks, the
# interpreters' arenas, its channel) for what must never be there: the
# signing key, the other team's code, the match's map. Its own code's mark,
# which must be found, shows the search sees what the process holds. Each
# needle is held as two halves in objects of their own, never whole, so that
# the search cannot find the very bytes it looks for.
SCANNER = """
    NEEDLES = {{name: (bytes.fromhex(head), bytes.fromhex(tail)) for name, (head, tail) in {needles!r}.items()}}
    OWN_MARK = "own-mark-5d1c9e"


    def holds(held, head, tail):
        at = held.find(head)
        while at >= 0:
            if held[at + len(head):at + len(head) + len(tail)] == tail:
                return True
            at = held.find(head, at + 1)
        return False


    def private_parts():
        with open("/proc/self/maps") as maps:
            for line in maps:
                fields = line.split()
                start, end = (int(bound, 16) for bound in fields[0].split("-"))
                path = fields[5] if len(fields) > 5 else ""
                if fields[1].startswith("rw") and end - start < 1 << 30 and (not path or path.startswith(("[heap]", "[stack]", "/memfd:"))):
                    yield start, end


    class Player:
        def __init__(self):
            self.searched = False

        def run(self, c):
            if self.searched:
                return
            self.searched = True
            found = set()
            for start, end in private_parts():
                held = tessar_poke.read(start, end - start)
                found.update(name for name, (head, tail) in NEEDLES.items() if holds(held, head, tail))
            print("found:", ",".join(sorted(found)) or "nothing")
    """

OTHER_TEAM = """
    OTHER_MARK = "other-team-mark-8b2f41"


    class Player:
        def run(self, c):
            print(OTHER_MARK)
    """


def test_a_taken_over_team_finds_no_key_no_map_and_nothing_of_the_other_team(tmp_path):
    key = os.urandom(32)
    map_path = MAPS / "default.map26"
    whole = {"key": key, "other team": b"other-team-mark-8b2f41", "map": map_path.read_bytes()[-48:],
             "own": b"own-mark-5d1c9e"}
    needles = {name: (value[:len(value) // 2].hex(), value[len(value) // 2:].hex()) for name, value in whole.items()}
    scanner = write_bot(tmp_path / "scanner", SCANNER.format(needles=needles))
    other = write_bot(tmp_path / "other", OTHER_TEAM)
    key_read, key_write = os.pipe()
    os.write(key_write, key)
    os.close(key_write)
    with open(tmp_path / "records", "wb") as records:
        proc = subprocess.run([TESSAR_MATCH, "--a", scanner, "--b", other, "--map", map_path, "--seed", "5",
                               "--replay", tmp_path / "match.replay26", "--team-processes",
                               "--key-fd", str(key_read), "--report-fd", str(records.fileno())],
                              capture_output=True, text=True, pass_fds=(key_read, records.fileno()), timeout=300,
                              cwd=tmp_path)
    os.close(key_read)
    assert proc.returncode == 0, proc.stderr
    printed = [event.unit_output.text for turn in load_replay(tmp_path / "match.replay26").turns
               for event in turn.events if event.WhichOneof("event") == "unit_output"]
    searches = [line for text in printed for line in text.splitlines() if line.startswith("found:")]
    assert searches and set(searches) == {"found: own"}, searches
