// The board rebuilt from a replay: terrain, entities, tile occupancy, the
// titanium items on conveyors and splitters, and both teams' figures.
// applyTurn() plays one recorded round onto the board and returns what
// happened during it (shots, moves, outputs, ...) for drawing that round.
"use strict";

const Rules = (() => {
  const TERRAIN = ["empty", "wall", "ore"];
  // Replay direction codes: 0 centre, then clockwise from north.
  const DIRECTIONS = ["centre", "north", "northeast", "east", "southeast", "south", "southwest", "west", "northwest"];
  const DX = [0, 0, 1, 1, 1, 0, -1, -1, -1];
  const DY = [0, -1, -1, 0, 1, 1, 1, 0, -1];
  // The entity message's details field that is present names the kind.
  const KINDS = ["builder_bot", "conveyor", "splitter", "harvester", "barrier", "core", "gunner", "sentinel", "launcher"];
  const UNIT_KINDS = new Set(["builder_bot", "core", "gunner", "sentinel", "launcher"]);
  const ITEM_CARRIERS = new Set(["conveyor", "splitter"]);
  const CORE_HP = 500;
  const STARTING_TITANIUM = 500;
  const TEAMS = ["A", "B"];
  return { TERRAIN, DIRECTIONS, DX, DY, KINDS, UNIT_KINDS, ITEM_CARRIERS, CORE_HP, STARTING_TITANIUM, TEAMS };
})();

const Board = (() => {
  const EMPTY_STATS = () => ({ titanium: 0, collected: 0, ammo: 0, stores: [] });

  function teamStats(message) {
    const stats = EMPTY_STATS();
    if (!message) return stats;
    stats.titanium = message.titanium || 0;
    stats.collected = message.titanium_collected || 0;
    stats.ammo = message.ammo || 0;
    stats.stores = message.stores.slice();
    return stats;
  }

  function pos(p) {
    return p ? { x: p.x || 0, y: p.y || 0 } : { x: 0, y: 0 };
  }

  function recordFromMessage(entity, previous) {
    const kind = Rules.KINDS.find((k) => entity[k] !== undefined) || "unknown";
    const details = entity[kind] || {};
    const p = pos(entity.position);
    const record = {
      id: entity.id || 0, team: entity.team || 0, kind, x: p.x, y: p.y,
      hp: entity.hp || 0, maxHp: entity.max_hp || 0,
      direction: details.direction || 0,
      item: null,
    };
    // The record says only whether an item is held; its id comes from the
    // transfers, so keep the one already known (0 when it never was).
    if (Rules.ITEM_CARRIERS.has(kind) && details.holding) {
      record.item = previous && previous.item !== null ? previous.item : 0;
    }
    return record;
  }

  class Board {
    constructor(width, height, terrain) {
      this.width = width;
      this.height = height;
      this.terrain = terrain;  // shared, never changes
      this.entities = new Map();
      this.buildingAt = new Int32Array(width * height);  // 0: none
      this.botAt = new Int32Array(width * height);
      this.stats = [EMPTY_STATS(), EMPTY_STATS()];
      this.turnsApplied = 0;
    }

    static fromMap(map) {
      const rows = map.rows;
      const height = rows.length;
      const width = height ? rows[0].tiles.length : 0;
      const terrain = new Uint8Array(width * height);
      for (let y = 0; y < height; y++) {
        const tiles = rows[y].tiles;
        for (let x = 0; x < width; x++) terrain[y * width + x] = tiles[x] || 0;
      }
      const board = new Board(width, height, terrain);
      map.cores.forEach((core, index) => {
        const p = pos(core.position);
        board.place({
          id: index + 1, team: core.team || 0, kind: "core", x: p.x, y: p.y,
          hp: Rules.CORE_HP, maxHp: Rules.CORE_HP, direction: 0, item: null,
        });
      });
      for (const stats of board.stats) stats.titanium = Rules.STARTING_TITANIUM;
      return board;
    }

    clone() {
      const copy = new Board(this.width, this.height, this.terrain);
      for (const [id, record] of this.entities) copy.entities.set(id, { ...record });
      copy.buildingAt.set(this.buildingAt);
      copy.botAt.set(this.botAt);
      copy.stats = this.stats.map((s) => ({ ...s, stores: s.stores.slice() }));
      copy.turnsApplied = this.turnsApplied;
      return copy;
    }

    inBounds(x, y) {
      return x >= 0 && y >= 0 && x < this.width && y < this.height;
    }

    buildingOn(x, y) {
      return this.inBounds(x, y) ? this.entities.get(this.buildingAt[y * this.width + x]) : undefined;
    }

    botOn(x, y) {
      return this.inBounds(x, y) ? this.entities.get(this.botAt[y * this.width + x]) : undefined;
    }

    footprint(record) {
      const size = record.kind === "core" ? 2 : 1;
      const tiles = [];
      for (let dy = 0; dy < size; dy++) {
        for (let dx = 0; dx < size; dx++) {
          if (this.inBounds(record.x + dx, record.y + dy)) tiles.push((record.y + dy) * this.width + record.x + dx);
        }
      }
      return tiles;
    }

    slotsFor(record) {
      return record.kind === "builder_bot" ? this.botAt : this.buildingAt;
    }

    place(record) {
      this.entities.set(record.id, record);
      const slots = this.slotsFor(record);
      for (const tile of this.footprint(record)) slots[tile] = record.id;
    }

    lift(record) {
      const slots = this.slotsFor(record);
      for (const tile of this.footprint(record)) if (slots[tile] === record.id) slots[tile] = 0;
    }

    remove(id) {
      const record = this.entities.get(id);
      if (!record) return undefined;
      this.lift(record);
      this.entities.delete(id);
      return record;
    }

    unitCounts() {
      const counts = [0, 0];
      for (const record of this.entities.values()) {
        if (Rules.UNIT_KINDS.has(record.kind) && record.team <= 1) counts[record.team]++;
      }
      return counts;
    }

    positionOf(id) {
      const record = this.entities.get(id);
      return record ? { x: record.x, y: record.y } : null;
    }

    // Plays one round's events in order; returns that round's happenings.
    applyTurn(turn) {
      const round = {
        shots: [], fired: [], throws: [], moves: [], heals: [], built: [], hits: [],
        removed: [], transfers: [], outputs: new Map(), dots: [], lines: [], conversions: [], created: [],
        outputCount: 0,
      };
      const events = turn.events;
      for (let i = 0; i < events.length; i++) {
        round.seq = i;  // where in the round a shot or a removal happened
        this.applyEvent(events[i], events[i + 1], round);
      }
      this.turnsApplied++;
      return round;
    }

    applyEvent(event, next, round) {
      if (event.entity_state) {
        const previous = this.entities.get(event.entity_state.entity.id || 0);
        if (previous) this.lift(previous);
        const record = recordFromMessage(event.entity_state.entity, previous);
        this.place(record);
        if (!previous) round.created.push(record);
      } else if (event.entity_moved) {
        this.applyMove(event.entity_moved, next, round);
      } else if (event.entity_removed) {
        const record = this.remove(event.entity_removed.id || 0);
        if (record) round.removed.push({ ...record, seq: round.seq });
      } else if (event.transfers) {
        for (const transfer of event.transfers.transfers) this.applyTransfer(transfer, round);
      } else if (event.hp_changed) {
        const record = this.entities.get(event.hp_changed.id || 0);
        if (record) {
          record.hp += event.hp_changed.delta || 0;
          round.hits.push({ id: record.id, x: record.x, y: record.y, kind: record.kind, team: record.team, delta: event.hp_changed.delta || 0, hp: record.hp });
        }
      } else if (event.team_stats) {
        this.stats = [teamStats(event.team_stats.a), teamStats(event.team_stats.b)];
      } else if (event.unit_output) {
        const output = event.unit_output;
        // The page keeps printed text apart (Texts): an output is named by
        // its place among the round's outputs.
        round.outputs.set(output.id || 0, { text: output.text || "", timedOut: !!output.timed_out, ordinal: round.outputCount++ });
      } else if (event.indicator_line) {
        const line = event.indicator_line;
        round.lines.push({ id: line.id || 0, a: pos(line.pos_a), b: pos(line.pos_b), color: rgb(line) });
      } else if (event.indicator_dot) {
        const dot = event.indicator_dot;
        round.dots.push({ id: dot.id || 0, at: pos(dot.pos), color: rgb(dot) });
      } else if (event.turret_shot) {
        const from = pos(event.turret_shot.from);
        const shooter = this.buildingOn(from.x, from.y);
        round.shots.push({
          from, to: pos(event.turret_shot.to), kind: shooter ? shooter.kind : "gunner",
          team: shooter ? shooter.team : 2, id: shooter ? shooter.id : 0, seq: round.seq,
        });
      } else if (event.fired) {
        const from = this.positionOf(event.fired.id || 0);
        const shooter = this.entities.get(event.fired.id || 0);
        if (from) round.fired.push({ id: event.fired.id, from, to: pos(event.fired.target), team: shooter ? shooter.team : 2, seq: round.seq });
      } else if (event.healed) {
        const from = this.positionOf(event.healed.id || 0);
        round.heals.push({ id: event.healed.id || 0, from, to: pos(event.healed.target) });
      } else if (event.built) {
        round.built.push({ id: event.built.id || 0, at: pos(event.built.target) });
      } else if (event.ammo_converted) {
        round.conversions.push({ team: event.ammo_converted.team || 0, amount: event.ammo_converted.amount || 0 });
      }
    }

    // A launcher's throw is recorded as a move followed by the launcher's
    // action cooldown; a walk is followed by the walker's move cooldown.
    applyMove(moved, next, round) {
      const record = this.entities.get(moved.id || 0);
      if (!record) return;
      const from = { x: record.x, y: record.y };
      const to = pos(moved.position);
      this.lift(record);
      record.x = to.x;
      record.y = to.y;
      this.place(record);
      const launcher = next && next.action_cooldown ? this.entities.get(next.action_cooldown.id || 0) : undefined;
      if (launcher && launcher.kind === "launcher") {
        round.throws.push({ id: record.id, from, to, launcher: { x: launcher.x, y: launcher.y } });
      } else {
        round.moves.push({ id: record.id, from, to });
      }
    }

    // A conveyor or splitter source hands over the item it holds; a
    // harvester source mints it. A core sink takes the item out of play.
    applyTransfer(transfer, round) {
      const from = pos(transfer.from);
      const to = pos(transfer.to);
      const item = transfer.resource_id || 0;
      const source = this.buildingOn(from.x, from.y);
      const sink = this.buildingOn(to.x, to.y);
      if (source && Rules.ITEM_CARRIERS.has(source.kind)) source.item = null;
      if (sink && Rules.ITEM_CARRIERS.has(sink.kind)) sink.item = item;
      round.transfers.push({ from, to, item, delivered: !!sink && sink.kind === "core" });
    }
  }

  function rgb(message) {
    const clamp = (v) => Math.max(0, Math.min(255, v || 0));
    return `rgb(${clamp(message.r)},${clamp(message.g)},${clamp(message.b)})`;
  }

  return Board;
})();
