// Every entity's story, gathered while the timeline is built: where it was
// made, each tile it stood on, its hit points after every change, and where
// and by whom it was destroyed. The replay does not name a killer, so it is
// the shooter whose shot landed on the entity's tile in the round it was
// removed; the match log's death record, when there is one, says more.
"use strict";

const History = (() => {
  class History {
    constructor() {
      this.units = new Map();  // id -> { id, kind, team, maxHp, born, path, hp, death }
    }

    start(board) {
      for (const record of board.entities.values()) this.born(record, 0);
    }

    born(record, position) {
      this.units.set(record.id, {
        id: record.id, kind: record.kind, team: record.team, maxHp: record.maxHp, born: position,
        path: [{ position, x: record.x, y: record.y }], hp: [{ position, hp: record.hp }], death: null,
      });
    }

    add(board, round, position) {
      for (const record of round.created) if (!this.units.has(record.id)) this.born(record, position);
      for (const move of round.moves) this.step(move, position, false);
      for (const thrown of round.throws) this.step(thrown, position, true);
      for (const hit of round.hits) {
        const unit = this.units.get(hit.id);
        if (unit) unit.hp.push({ position, hp: hit.hp });
      }
      for (const gone of round.removed) {
        const unit = this.units.get(gone.id);
        if (!unit) continue;
        const by = killer(gone, round);
        unit.death = { position, x: gone.x, y: gone.y, by: by ? by.id : null, byTeam: by ? by.team : null, cause: by ? "destroyed" : "" };
        if (unit.hp[unit.hp.length - 1].hp > 0 && gone.hp <= 0) unit.hp.push({ position, hp: gone.hp });
      }
    }

    step(move, position, thrown) {
      const unit = this.units.get(move.id);
      if (unit) unit.path.push({ position, x: move.to.x, y: move.to.y, thrown });
    }

    // The match log knows the cause of every death and the killer's id.
    applyLog(log) {
      for (const death of log.deaths) {
        const unit = this.units.get(death.unit);
        if (!unit) continue;
        if (!unit.death) unit.death = { position: death.round, x: null, y: null, by: null, byTeam: null, cause: "" };
        if (death.cause) unit.death.cause = death.cause;
        if (Number.isInteger(death.by)) {
          unit.death.by = death.by;
          const killer = this.units.get(death.by);
          unit.death.byTeam = killer ? killer.team : null;
        }
      }
    }

    get(id) {
      return this.units.get(id);
    }

    // Tiles stood on up to a position, oldest first.
    trail(id, position) {
      const unit = this.units.get(id);
      return unit ? unit.path.filter((step) => step.position <= position) : [];
    }
  }

  // The shot that destroyed it. A gunner's or a builder bot's shot is
  // recorded after the damage and the removal it causes, a sentinel's
  // before them: so the first such shot on its tiles after the removal, or
  // else the last sentinel shot on them before it.
  function killer(gone, round) {
    const size = gone.kind === "core" ? 2 : 1;
    const onIt = (p) => p.x >= gone.x && p.y >= gone.y && p.x < gone.x + size && p.y < gone.y + size;
    const shots = [
      ...round.shots.filter((s) => onIt(s.to)).map((s) => ({ id: s.id, team: s.team, seq: s.seq, before: s.kind === "sentinel" })),
      ...round.fired.filter((s) => onIt(s.to)).map((s) => ({ id: s.id, team: s.team, seq: s.seq, before: false })),
    ].filter((s) => s.id);
    const after = shots.filter((s) => !s.before && s.seq > gone.seq).sort((a, b) => a.seq - b.seq);
    if (after.length) return after[0];
    const before = shots.filter((s) => s.before && s.seq < gone.seq).sort((a, b) => b.seq - a.seq);
    return before.length ? before[0] : null;
  }

  return History;
})();
