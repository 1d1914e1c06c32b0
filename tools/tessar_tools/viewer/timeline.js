// Positions on the timeline: 0 is the map as loaded, and position r
// (1..roundCount) is the board after every event of the r-th recorded round,
// with that round's happenings. A snapshot of the board is kept every
// SNAPSHOT_INTERVAL positions, so any position is rebuilt exactly by
// replaying at most that many rounds onto a copy of the nearest earlier one.
"use strict";

const Timeline = (() => {
  const SNAPSHOT_INTERVAL = 50;
  const FIGURES = ["titanium", "collected", "ammo", "units"];

  class Timeline {
    constructor(replay) {
      this.replay = replay;
      this.turns = replay.turns;
      this.roundCount = this.turns.length;
      this.snapshots = [];
      // series[figure][team] holds the figure at every position.
      this.series = {};
      for (const figure of FIGURES) this.series[figure] = [0, 1].map(() => new Int32Array(this.roundCount + 1));

      // Every unit's printed text by round, and the team of every entity
      // that ever stood on the board, for the log pane and the time chart.
      this.printed = new Map();
      this.teamOf = new Map();
      const board = Board.fromMap(replay.map);
      this.record(board, 0);
      for (let r = 1; r <= this.roundCount; r++) {
        const round = board.applyTurn(this.turns[r - 1]);
        this.record(board, r);
        this.collect(board, round, r);
      }
    }

    collect(board, round, position) {
      for (const record of board.entities.values()) this.teamOf.set(record.id, record.team);
      for (const gone of round.removed) this.teamOf.set(gone.id, gone.team);
      for (const [id, output] of round.outputs) {
        if (!output.text && !output.timedOut) continue;
        if (!this.printed.has(id)) this.printed.set(id, []);
        this.printed.get(id).push({ round: position, text: output.text, timedOut: output.timedOut });
      }
    }

    record(board, position) {
      if (position % SNAPSHOT_INTERVAL === 0) this.snapshots.push(board.clone());
      const units = board.unitCounts();
      for (let team = 0; team < 2; team++) {
        this.series.titanium[team][position] = board.stats[team].titanium;
        this.series.collected[team][position] = board.stats[team].collected;
        this.series.ammo[team][position] = board.stats[team].ammo;
        this.series.units[team][position] = units[team];
      }
    }

    // A fresh board at the position and the happenings of its round.
    at(position) {
      position = Math.max(0, Math.min(this.roundCount, position));
      if (position === 0) return { position, board: this.snapshots[0].clone(), round: null };
      const start = Math.floor((position - 1) / SNAPSHOT_INTERVAL) * SNAPSHOT_INTERVAL;
      const board = this.snapshots[start / SNAPSHOT_INTERVAL].clone();
      let round = null;
      for (let r = start; r < position; r++) round = board.applyTurn(this.turns[r]);
      return { position, board, round };
    }

    // The next position from a view, changing its board in place.
    advance(view) {
      if (view.position >= this.roundCount) return view;
      const round = view.board.applyTurn(this.turns[view.position]);
      return { position: view.position + 1, board: view.board, round };
    }
  }

  Timeline.FIGURES = FIGURES;
  Timeline.SNAPSHOT_INTERVAL = SNAPSHOT_INTERVAL;
  return Timeline;
})();
