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
  const VARINT_TYPES = new Set(["int32", "uint32", "bool"]);
  const REPEATED_NAMES = {};
  for (const type in SCHEMA) {
    REPEATED_NAMES[type] = Object.values(SCHEMA[type]).filter((f) => f[2]).map((f) => f[0]);
  }
  const utf8 = new TextDecoder("utf-8");

  class Reader {
    constructor(bytes, start, end) {
      this.buf = bytes;
      this.pos = start;
      this.end = end;
    }

    // The low 32 bits of a varint as a signed int32; a negative int32
    // arrives as a ten-byte varint whose upper bits are dropped here.
    varint() {
      let result = 0, shift = 0, byte;
      do {
        if (this.pos >= this.end) throw new Error("truncated varint");
        byte = this.buf[this.pos++];
        if (shift < 32) result |= (byte & 0x7f) << shift;
        shift += 7;
        if (shift > 70) throw new Error("varint too long");
      } while (byte & 0x80);
      return result;
    }

    length() {
      const n = this.varint() >>> 0;
      if (n > this.end - this.pos) throw new Error("length past the end of the message");
      return n;
    }

    skip(wireType) {
      if (wireType === 0) this.varint();
      else if (wireType === 1) this.pos += 8;
      else if (wireType === 2) this.pos += this.length();
      else if (wireType === 5) this.pos += 4;
      else throw new Error("unsupported wire type " + wireType);
      if (this.pos > this.end) throw new Error("field past the end of the message");
    }
  }

  function scalar(type, raw) {
    if (type === "uint32") return raw >>> 0;
    if (type === "bool") return raw !== 0;
    return raw;
  }

  // Decodes one message into a plain object. Absent repeated fields are
  // empty arrays; absent scalars and sub-messages are left undefined, so a
  // oneof is told by which key is present.
  // `lazy` maps a message name to the names of its length-delimited fields
  // that are left undecoded, as { start, end } byte ranges.
  function decodeMessage(reader, end, typeName, lazy) {
    const fields = SCHEMA[typeName];
    const kept = lazy && lazy[typeName];
    const out = {};
    for (const name of REPEATED_NAMES[typeName]) out[name] = [];
    while (reader.pos < end) {
      const key = reader.varint() >>> 0;
      const field = fields[key >>> 3];
      const wireType = key & 7;
      if (field === undefined) { reader.skip(wireType); continue; }
      const [name, type, repeated] = field;
      if (VARINT_TYPES.has(type)) {
        if (wireType === 2) {  // packed
          const n = reader.length();
          const stop = reader.pos + n;
          while (reader.pos < stop) out[name].push(scalar(type, reader.varint()));
        } else if (wireType === 0) {
          const value = scalar(type, reader.varint());
          if (repeated) out[name].push(value); else out[name] = value;
        } else {
          reader.skip(wireType);
        }
      } else if (wireType !== 2) {
        reader.skip(wireType);
      } else if (kept && kept.has(name)) {
        const n = reader.length();
        const range = { start: reader.pos, end: reader.pos + n };
        reader.pos += n;
        if (repeated) out[name].push(range); else out[name] = range;
      } else if (type === "string") {
        const n = reader.length();
        out[name] = utf8.decode(reader.buf.subarray(reader.pos, reader.pos + n));
        reader.pos += n;
      } else {
        const n = reader.length();
        const stop = reader.pos + n;
        const value = decodeMessage(reader, stop, type, lazy);
        reader.pos = stop;
        if (repeated) out[name].push(value); else out[name] = value;
      }
    }
    return out;
  }

  function decode(bytes, typeName, lazy, start = 0, end = bytes.length) {
    const reader = new Reader(bytes, start, end);
    return decodeMessage(reader, end, typeName, lazy);
  }

  // The text of a string field left undecoded.
  function text(bytes, range) {
    return range ? utf8.decode(bytes.subarray(range.start, range.end)) : "";
  }

  function base64ToBytes(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  return { SCHEMA, decode, text, base64ToBytes };
})();
