// Protobuf wire-format reader for replay files.
//
// SCHEMA mirrors proto/replay.proto and proto/map.proto field by field:
// message name -> { field number: [field name, type, repeated?] }. A type is
// a scalar name or another message name. The Python tests compare this table
// with the generated descriptors, so it cannot drift from the .proto files.
"use strict";

const Wire = (() => {
  const R = true;  // repeated
  const SCHEMA = {
    Map: { 1: ["width", "int32"], 2: ["height", "int32"], 3: ["rows", "TileRow", R], 4: ["cores", "CorePosition", R] },
    TileRow: { 1: ["tiles", "int32", R] },
    CorePosition: { 1: ["id", "int32"], 2: ["team", "int32"], 3: ["position", "Pos"] },
    Pos: { 1: ["x", "int32"], 2: ["y", "int32"] },

    Replay: { 1: ["map", "Map"], 3: ["turns", "Turn", R], 4: ["winner", "int32"], 5: ["resign_message", "string"], 6: ["win_condition", "string"] },
    Turn: { 1: ["events", "Event", R] },
    Event: {
      1: ["entity_state", "EntityState"], 2: ["entity_moved", "EntityMoved"], 3: ["entity_removed", "EntityRemoved"],
      4: ["transfers", "Transfers"], 5: ["hp_changed", "HpChanged"], 6: ["team_stats", "TeamStatsPair"],
      7: ["action_cooldown", "ActionCooldownSet"], 8: ["move_cooldown", "MoveCooldownSet"], 9: ["unit_output", "UnitOutput"],
      10: ["indicator_line", "IndicatorLine"], 11: ["indicator_dot", "IndicatorDot"], 12: ["turret_shot", "TurretShot"],
      13: ["fired", "Fired"], 14: ["ammo_converted", "AmmoConverted"], 15: ["healed", "Healed"], 16: ["built", "Built"],
    },
    EntityState: { 1: ["entity", "Entity"] },
    EntityMoved: { 1: ["id", "int32"], 2: ["position", "Pos"] },
    EntityRemoved: { 1: ["id", "int32"] },
    Transfers: { 1: ["transfers", "Transfer", R] },
    Transfer: { 1: ["from", "Pos"], 2: ["to", "Pos"], 3: ["resource_id", "int32"] },
    HpChanged: { 1: ["id", "int32"], 2: ["delta", "int32"] },
    TeamStatsPair: { 1: ["a", "TeamStats"], 2: ["b", "TeamStats"] },
    ActionCooldownSet: { 1: ["id", "int32"], 2: ["value", "int32"] },
    MoveCooldownSet: { 1: ["id", "int32"], 2: ["value", "int32"] },
    UnitOutput: { 1: ["id", "int32"], 2: ["text", "string"], 3: ["reserved_3", "uint32"], 4: ["timed_out", "bool"] },
    IndicatorLine: { 1: ["id", "int32"], 2: ["pos_a", "Pos"], 3: ["pos_b", "Pos"], 4: ["r", "int32"], 5: ["g", "int32"], 6: ["b", "int32"] },
    IndicatorDot: { 1: ["id", "int32"], 2: ["pos", "Pos"], 3: ["r", "int32"], 4: ["g", "int32"], 5: ["b", "int32"] },
    TurretShot: { 1: ["from", "Pos"], 2: ["to", "Pos"] },
    Fired: { 1: ["id", "int32"], 2: ["target", "Pos"] },
    AmmoConverted: { 1: ["team", "int32"], 2: ["amount", "int32"] },
    Healed: { 1: ["id", "int32"], 2: ["target", "Pos"] },
    Built: { 1: ["id", "int32"], 2: ["target", "Pos"] },
    TeamStats: { 1: ["titanium", "int32"], 3: ["titanium_collected", "int32"], 4: ["titanium_collected_again", "int32"], 6: ["stores", "uint32", R], 7: ["ammo", "int32"] },
    Entity: {
      1: ["id", "int32"], 2: ["team", "int32"], 3: ["position", "Pos"], 4: ["hp", "int32"], 5: ["max_hp", "int32"],
      10: ["builder_bot", "BuilderBotDetails"], 11: ["conveyor", "ConveyorDetails"], 12: ["splitter", "SplitterDetails"],
      15: ["harvester", "HarvesterDetails"], 18: ["barrier", "BarrierDetails"], 20: ["core", "CoreDetails"],
      21: ["gunner", "GunnerDetails"], 22: ["sentinel", "SentinelDetails"], 24: ["launcher", "LauncherDetails"],
    },
    BuilderBotDetails: { 1: ["action_cooldown", "int32"], 2: ["move_cooldown", "int32"] },
    ConveyorDetails: { 1: ["direction", "int32"], 2: ["holding", "int32"] },
    SplitterDetails: { 1: ["direction", "int32"], 2: ["holding", "int32"] },
    HarvesterDetails: { 1: ["cooldown", "int32"], 2: ["reserved_2", "int32"] },
    BarrierDetails: {},
    CoreDetails: { 1: ["action_cooldown", "int32"] },
    GunnerDetails: { 1: ["direction", "int32"], 2: ["reserved_2", "int32"], 3: ["reserved_3", "int32"] },
    SentinelDetails: { 1: ["direction", "int32"], 2: ["reserved_2", "int32"], 3: ["reserved_3", "int32"] },
    LauncherDetails: { 2: ["reserved_2", "int32"], 3: ["reserved_3", "int32"] },
  };
  // The members of each oneof: setting one clears the others (the last one
  // on the wire wins, as in protobuf). The tests check this against the schema.
  const ONEOFS = {
    Event: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16],
    Entity: [10, 11, 12, 15, 18, 20, 21, 22, 24],
  };
  // Bounds on hostile input, beside protobuf's own rules: the largest replay
  // read, the deepest nesting (messages and groups, as protobuf's runtime
  // counts it) and the longest a decode may take.
  const MAX_BYTES = 256 * 1024 * 1024;
  const MAX_DEPTH = 100;
  const MAX_MILLISECONDS = 2000;
  const VARINT_TYPES = new Set(["int32", "uint32", "bool"]);
  const REPEATED_NAMES = {};
  const ONEOF_OF = {};  // message name -> field number -> the names of its oneof's members
  for (const type in SCHEMA) {
    REPEATED_NAMES[type] = Object.values(SCHEMA[type]).filter((f) => f[2]).map((f) => f[0]);
    ONEOF_OF[type] = {};
    for (const number of ONEOFS[type] || []) {
      ONEOF_OF[type][number] = ONEOFS[type].map((n) => SCHEMA[type][n][0]);
    }
  }
  const utf8 = new TextDecoder("utf-8", { fatal: true });

  class DecodeError extends Error {}

  class Reader {
    constructor(bytes) {
      this.buf = bytes;
      this.pos = 0;
      this.end = bytes.length;
      this.nonzero = false;  // whether the last varint read had any bit set
      this.deadline = Date.now() + MAX_MILLISECONDS;
      this.steps = 0;
    }

    tick() {
      if ((++this.steps & 0xfff) === 0 && Date.now() > this.deadline) {
        throw new DecodeError("the replay takes too long to decode");
      }
    }

    // The low 32 bits of a varint as a signed int32; a negative int32
    // arrives as a ten-byte varint whose upper bits are dropped here.
    varint() {
      let result = 0, shift = 0, byte, nonzero = false, overflow = false;
      for (let count = 0; ; count++) {
        if (count === 10) throw new DecodeError("varint too long");
        if (this.pos >= this.end) throw new DecodeError("truncated varint");
        byte = this.buf[this.pos++];
        if (shift < 32) result |= (byte & 0x7f) << shift;
        if (byte & 0x7f) nonzero = true;
        if ((shift === 28 && (byte & 0x70)) || (shift > 28 && (byte & 0x7f))) overflow = true;
        shift += 7;
        if (!(byte & 0x80)) break;
      }
      this.nonzero = nonzero;
      this.overflow = overflow;  // bits set past the low 32
      return result;
    }

    // A field's key: its number and wire type. Keys are 32-bit and number 0 is no field.
    key() {
      const low = this.varint() >>> 0;
      if (this.overflow) throw new DecodeError("field key too long");
      if (low >>> 3 === 0) throw new DecodeError("field number 0");
      return low;
    }

    skip(key, depth) {
      const wireType = key & 7;
      if (wireType === 0) this.varint();
      else if (wireType === 1) this.advance(8);
      else if (wireType === 2) this.advance(this.lengthOf());
      else if (wireType === 5) this.advance(4);
      else if (wireType === 3) this.skipGroup(key >>> 3, depth + 1);
      else throw new DecodeError("unexpected wire type " + wireType);
    }

    // An unknown group: every field up to the end-group key of the same number.
    skipGroup(number, depth) {
      if (depth > MAX_DEPTH) throw new DecodeError("message nested too deeply");
      for (;;) {
        this.tick();
        if (this.pos >= this.end) throw new DecodeError("unterminated group");
        const key = this.key();
        if ((key & 7) === 4) {
          if (key >>> 3 !== number) throw new DecodeError("mismatched end of group");
          return;
        }
        this.skip(key, depth);
      }
    }

    lengthOf() {
      const n = this.varint();
      if (this.overflow || n < 0) throw new DecodeError("length too large");
      if (n > this.end - this.pos) throw new DecodeError("length past the end of the message");
      return n;
    }

    advance(n) {
      if (n > this.end - this.pos) throw new DecodeError("field past the end of the message");
      this.pos += n;
    }

    // Runs `read` with the reader bounded at `end`, then goes on from there.
    within(end, read) {
      const outer = this.end;
      this.end = end;
      const value = read();
      if (this.pos !== end) throw new DecodeError("field past the end of the message");
      this.end = outer;
      return value;
    }
  }

  function scalar(type, raw, nonzero) {
    if (type === "uint32") return raw >>> 0;
    if (type === "bool") return nonzero;
    return raw;
  }

  function emptyMessage(typeName) {
    const out = {};
    for (const name of REPEATED_NAMES[typeName]) out[name] = [];
    return out;
  }

  // Decodes one message into a plain object (`out`, when merging into one
  // read before, as protobuf merges a message field that comes twice).
  // Absent repeated fields are empty arrays; absent scalars and sub-messages
  // are left undefined, so a oneof is told by which key is present.
  function decodeMessage(reader, typeName, depth, out, lazy) {
    if (depth > MAX_DEPTH) throw new DecodeError("message nested too deeply");
    const fields = SCHEMA[typeName];
    const kept = lazy && lazy[typeName];
    const oneofs = ONEOF_OF[typeName];
    while (reader.pos < reader.end) {
      reader.tick();
      const key = reader.key();
      const number = key >>> 3;
      const wireType = key & 7;
      const field = fields[number];
      if (wireType === 4) throw new DecodeError("end of group outside a group");
      if (field === undefined) { reader.skip(key, depth); continue; }
      const [name, type, repeated] = field;
      if (VARINT_TYPES.has(type)) {
        if (wireType === 2 && repeated) {  // packed
          const n = reader.lengthOf();
          reader.within(reader.pos + n, () => {
            while (reader.pos < reader.end) {
              reader.tick();
              const raw = reader.varint();
              out[name].push(scalar(type, raw, reader.nonzero));
            }
          });
        } else if (wireType === 0) {
          const raw = reader.varint();
          const value = scalar(type, raw, reader.nonzero);
          if (repeated) out[name].push(value); else out[name] = value;
        } else {
          reader.skip(key, depth);
        }
      } else if (wireType !== 2) {
        reader.skip(key, depth);
      } else if (kept && kept.has(name)) {
        // Left undecoded: its byte range, decoded when it is wanted.
        const n = reader.lengthOf();
        const range = { start: reader.pos, end: reader.pos + n };
        reader.pos += n;
        if (repeated) out[name].push(range); else out[name] = range;
      } else if (type === "string") {
        const n = reader.lengthOf();
        let text;
        try {
          text = utf8.decode(reader.buf.subarray(reader.pos, reader.pos + n));
        } catch (error) {
          throw new DecodeError("string field is not valid UTF-8");
        }
        reader.pos += n;
        if (repeated) out[name].push(text); else out[name] = text;
      } else {
        const n = reader.lengthOf();
        if (oneofs[number]) {
          for (const other of oneofs[number]) if (other !== name) delete out[other];
        }
        const into = repeated || out[name] === undefined ? emptyMessage(type) : out[name];
        reader.within(reader.pos + n, () => decodeMessage(reader, type, depth + 1, into, lazy));
        if (repeated) out[name].push(into); else out[name] = into;
      }
    }
    return out;
  }

  // Decodes a whole message (or the one between `start` and `end`); throws
  // a DecodeError (with a reason to show) for anything protobuf's runtime
  // refuses, and past the bounds above. `lazy` maps a message name to the
  // names of its length-delimited fields left undecoded, as { start, end }
  // byte ranges.
  function decode(bytes, typeName, lazy = null, start = 0, end = bytes.length) {
    if (bytes.length > MAX_BYTES) throw new DecodeError("the replay is larger than " + MAX_BYTES + " bytes");
    const reader = new Reader(bytes);
    reader.pos = start;
    reader.end = end;
    return decodeMessage(reader, typeName, 0, emptyMessage(typeName), lazy);
  }

  // The text of a string field left undecoded.
  function text(bytes, range) {
    if (!range) return "";
    try {
      return utf8.decode(bytes.subarray(range.start, range.end));
    } catch (error) {
      throw new DecodeError("string field is not valid UTF-8");
    }
  }

  function base64ToBytes(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  return { SCHEMA, ONEOFS, MAX_BYTES, MAX_DEPTH, MAX_MILLISECONDS, DecodeError, decode, text, base64ToBytes };
})();
