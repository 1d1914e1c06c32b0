"""The viewer's replay decoder (wire.js) in a real headless Chromium, against
the official protobuf runtime: the same reading of every replay the runtime
accepts, a refusal of every one it refuses, protobuf's rules where a writer
could disagree with them (the last member of a oneof wins, a message field
given twice is merged), and bounded time on mutated real replays."""

from __future__ import annotations

import base64
import json
import random

import pytest

from engine import ROOT, play
from test_viewer import driver  # noqa: F401  (the session's browser)
from tessar_tools.schema import replay_pb2

WIRE = ROOT / "tools" / "tessar_tools" / "viewer" / "decoding" / "wire.js"
FUZZ_CASES = 1500
BATCH = 100
SLOWEST_MS = 2000


def normal(message) -> dict:
    """A message as the decoder reads it: repeated fields always, messages
    and fields with presence when set, other scalars when not zero."""
    out = {}
    for field in message.DESCRIPTOR.fields:
        value = getattr(message, field.name)
        if field.is_repeated:
            out[field.name] = [normal(v) for v in value] if field.message_type else list(value)
        elif field.message_type or field.has_presence:
            if message.HasField(field.name):
                out[field.name] = normal(value) if field.message_type else value
        elif value:
            out[field.name] = value
    return out


def normal_js(decoded: dict, descriptor) -> dict:
    out = {}
    for field in descriptor.fields:
        value = decoded.get(field.name)
        if field.is_repeated:
            out[field.name] = [normal_js(v, field.message_type) for v in value] if field.message_type else value
        elif field.message_type:
            if value is not None:
                out[field.name] = normal_js(value, field.message_type)
        elif field.has_presence:
            if value is not None:
                out[field.name] = value
        elif value:
            out[field.name] = value
    return out


def official(data: bytes) -> dict | None:
    try:
        return normal(replay_pb2.Replay.FromString(data))
    except Exception:  # the runtime's DecodeError, or its recursion limit
        return None


class Decoder:
    """wire.js loaded into a blank page of the browser."""

    def __init__(self, browser):
        self.browser = browser
        browser.get("about:blank")
        browser.execute_script(WIRE.read_text() + "\nwindow.Wire = Wire;")

    def decode_all(self, blobs: list[bytes]) -> list[tuple[dict | None, str | None, float]]:
        """(reading, refusal, milliseconds) of each blob."""
        found = self.browser.execute_script("""
            return arguments[0].map((text) => {
              const bytes = Wire.base64ToBytes(text);
              const started = performance.now();
              try {
                const read = JSON.stringify(Wire.decode(bytes, "Replay"));
                return [read, null, performance.now() - started];
              } catch (error) {
                return [null, (error instanceof Wire.DecodeError ? "" : "CRASH ") + String(error),
                        performance.now() - started];
              }
            });""", [base64.b64encode(blob).decode() for blob in blobs])
        return [(None if read is None else normal_js(json.loads(read), replay_pb2.Replay.DESCRIPTOR), error, ms)
                for read, error, ms in found]


@pytest.fixture(scope="module")
def decoder(driver):  # noqa: F811
    return Decoder(driver)


@pytest.fixture(scope="module")
def real_replay(tmp_path_factory) -> bytes:
    path = tmp_path_factory.mktemp("wire") / "real.replay26"
    outcome = play(ROOT / "maps" / "skirmish.map26", path, player_a=ROOT / "examples" / "bots" / "starter" / "main.py",
                   player_b=ROOT / "examples" / "bots" / "rusher" / "main.py")
    assert outcome.status == 0, outcome.stderr
    return path.read_bytes()


def varint(value: int) -> bytes:
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        low, value = value & 0x7F, value >> 7
        out.append(low | (0x80 if value else 0))
        if not value:
            return bytes(out)


def field(number: int, payload: bytes) -> bytes:
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def scalar(number: int, value: int) -> bytes:
    return varint(number << 3) + varint(value)


ENTITY = scalar(1, 7) + scalar(2, 1) + field(3, scalar(1, 2) + scalar(2, 3)) + scalar(4, 500)
CORE = field(20, scalar(1, 2))
BUILDER = field(10, scalar(1, 1))


def one_event(*parts: bytes) -> bytes:
    """A replay with one round holding one event made of `parts`."""
    return field(1, b"") + field(3, field(1, b"".join(parts)))


# Encodings a writer may produce that protobuf reads one way only.
RULE_CASES = {
    # Two members of the Event oneof: the last one wins, the first is gone.
    "event oneof, last wins": one_event(field(1, field(1, ENTITY + CORE)), field(3, scalar(1, 7))),
    "event oneof, first member again": one_event(field(3, scalar(1, 7)), field(1, field(1, ENTITY + CORE))),
    # Two members of an entity's details: the last one names its kind.
    "entity details, last wins": one_event(field(1, field(1, ENTITY + CORE + BUILDER))),
    # A message field that comes twice is merged, not replaced.
    "message merged": one_event(field(1, field(1, ENTITY)), field(1, field(1, scalar(4, 300) + CORE))),
    # A bool is true for any varint that is not zero, upper bits included.
    "bool upper bits": one_event(field(9, scalar(1, 5) + scalar(4, 1 << 40))),
    # Packed and unpacked repeated scalars mix.
    "packed and not": field(1, field(3, field(1, varint(1) + varint(2))) + field(3, scalar(1, 3))),
    # A packed encoding of a field that is not repeated is an unknown field.
    "packed singular": field(1, field(1, varint(5)) + scalar(2, 4)),
    # Unknown fields of every wire type, groups nested in groups included.
    "unknown fields": field(1, b"") + scalar(99, 1) + varint(98 << 3 | 1) + b"\0" * 8
                      + varint(97 << 3 | 5) + b"\0" * 4 + varint(96 << 3 | 3) + varint(95 << 3 | 3)
                      + scalar(1, 1) + varint(95 << 3 | 4) + varint(96 << 3 | 4),
    # Refused by the runtime, so refused here.
    "string not UTF-8": field(1, b"") + field(5, b"\xff\xfe"),
    "field number 0": field(1, b"") + scalar(0, 1),
    "group never ended": field(1, b"") + varint(96 << 3 | 3) + scalar(1, 1),
    "group ended by another number": field(1, b"") + varint(96 << 3 | 3) + varint(95 << 3 | 4),
    "end of group alone": field(1, b"") + varint(96 << 3 | 4),
    "varint of eleven bytes": field(1, b"") + varint(4 << 3) + b"\xff" * 10 + b"\x01",
    "length past the end": field(1, b"") + varint(3 << 3 | 2) + varint(50) + b"\0",
    "sub-message past its length": field(3, varint(1 << 3 | 2) + varint(2) + varint(2 << 3 | 2) + varint(40)),
    "packed varint cut": field(1, field(3, field(1, b"\x81"))) ,
    "nested groups past the depth": field(1, b"") + varint(96 << 3 | 3) * 120 + varint(96 << 3 | 4) * 120,
    "wire type 6": field(1, b"") + varint(4 << 3 | 6),
}


def test_rules_a_writer_could_bend_read_as_protobuf_reads_them(decoder):
    readings = decoder.decode_all(list(RULE_CASES.values()))
    for (name, blob), (read, refusal, _) in zip(RULE_CASES.items(), readings):
        expected = official(blob)
        if expected is None:
            assert read is None and refusal is not None and not refusal.startswith("CRASH"), name
        else:
            assert refusal is None and read == expected, name
    # The case the viewer got wrong: B's core stays, as protobuf keeps it.
    first, _, _ = readings[0]
    assert "entity_removed" in first["turns"][0]["events"][0]
    assert "entity_state" not in first["turns"][0]["events"][0]


def mutations(data: bytes, rng: random.Random) -> bytes:
    blob = bytearray(data)
    for _ in range(rng.choice((1, 1, 1, 2, 4))):
        at = rng.randrange(len(blob))
        kind = rng.randrange(6)
        if kind == 0:
            blob[at] ^= 1 << rng.randrange(8)
        elif kind == 1:
            blob[at] = rng.randrange(256)
        elif kind == 2:
            del blob[at:at + rng.randrange(1, 64)]
        elif kind == 3:
            start = rng.randrange(len(blob))
            blob[at:at] = blob[start:start + rng.randrange(1, 256)]
        elif kind == 4:
            blob[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12)))
        else:
            blob[at:at] = varint(rng.choice((0x7FFFFFFF, 1 << 35, 2 ** 64 - 1, rng.randrange(1 << 32))))
    return bytes(blob)


def test_mutated_real_replays_read_as_protobuf_reads_them_and_in_bounded_time(decoder, real_replay):
    rng = random.Random(26)
    cut = real_replay[:60_000]  # its map and first rounds: mutations land everywhere in it
    cases = [real_replay] + [mutations(rng.choice((cut, cut, real_replay)), rng) for _ in range(FUZZ_CASES)]
    accepted = refused = 0
    for first in range(0, len(cases), BATCH):
        batch = cases[first:first + BATCH]
        for index, (blob, (read, refusal, ms)) in enumerate(zip(batch, decoder.decode_all(batch)), first):
            assert ms < SLOWEST_MS, index
            assert refusal is None or not refusal.startswith("CRASH"), (index, refusal)
            expected = official(blob)
            if expected is None:
                assert read is None, index
                refused += 1
            else:
                assert refusal is None and read == expected, (index, refusal)
                accepted += 1
    assert accepted > 50 and refused > 50  # both sides of the rules were tried


def test_the_decoder_refuses_oversized_and_slow_input_with_a_reason(decoder):
    refusal = decoder.browser.execute_script("""
        const refusals = [];
        try { Wire.decode({ length: Wire.MAX_BYTES + 1 }, "Replay"); } catch (e) { refusals.push(String(e.message)); }
        return refusals;""")
    assert refusal == [f"the replay is larger than {256 * 1024 * 1024} bytes"]
    # Half a million empty unknown groups: read in bounded time, whatever the answer.
    blob = field(1, b"") + (varint(96 << 3 | 3) + varint(96 << 3 | 4)) * 500_000
    (read, refusal, ms), = decoder.decode_all([blob])
    assert ms < SLOWEST_MS + 500
    assert (read == official(blob)) if refusal is None else refusal == "Error: the replay takes too long to decode"
