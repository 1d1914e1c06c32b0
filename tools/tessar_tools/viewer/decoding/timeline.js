// Positions on the timeline: 0 is the map as loaded, and position r
// (1..roundCount) is the board after every event of the r-th recorded round,
// with that round's happenings; bots saw get_current_round() = r - 1 during
// it. A snapshot of the board is kept every SNAPSHOT_INTERVAL positions, so
// any position is rebuilt exactly by replaying at most that many rounds
// onto a copy of the nearest earlier one.
//
// Rounds are decoded once, when the timeline is built. What units printed
// is in `texts` (Texts), inflated only when shown.
"use strict";

const Timeline = (() => {
  const SNAPSHOT_INTERVAL = 50;
  const FIGURES = ["titanium", "collected", "ammo", "units"];
  const LAZY = { Replay: new Set(["turns"]), UnitOutput: new Set(["text"]) };

  class Timeline {
    constructor(bytes, texts = null) {
      this.bytes = bytes;
      this.texts = texts;
      const replay = Wire.decode(bytes, "Replay", LAZY);
      if (!replay.map) throw new Error("the replay holds no map");
      this.replay = replay;
      this.turnRanges = replay.turns;
      this.roundCount = this.turnRanges.length;
      this.turns = new Array(this.roundCount);
      this.snapshots = [];
      // series[figure][team] holds the figure at every position.
      this.series = {};
      for (const figure of FIGURES) this.series[figure] = [0, 1].map(() => new Int32Array(this.roundCount + 1));

      // Every unit's printed text by round, the team of every entity that
      // ever stood on the board, and every entity's history.
      this.printed = new Map();
      this.teamOf = new Map();
      this.history = new History();
      // Every tile-to-tile titanium hand-over: "fx,fy,tx,ty" -> positions.
      this.flow = new Map();
      const board = Board.fromMap(replay.map);
      this.record(board, 0);
      this.history.start(board);
      for (let r = 1; r <= this.roundCount; r++) {
        const range = this.turnRanges[r - 1];
        this.turns[r - 1] = Wire.decode(bytes, "Turn", LAZY, range.start, range.end);
        const round = board.applyTurn(this.turns[r - 1]);
        this.record(board, r);
        this.collect(board, round, r);
        this.history.add(board, round, r);
      }
    }

    // The text a unit printed in the round of a position: its output's own
    // text, else the one kept apart; null while that is being inflated.
    outputText(position, output) {
      if (typeof output.text !== "string") return Wire.text(this.bytes, output.text);
      if (output.text || !this.texts) return output.text;
      return this.texts.get(position - 1, output.ordinal);
    }

    // The same text cut to its first lines, for lists.
    outputShortened(position, output) {
      if (typeof output.text !== "string" || output.text || !this.texts) {
        const text = this.outputText(position, output);
        return text === null ? null : Texts.shorten(text);
      }
      return this.texts.shortened(position - 1, output.ordinal);
    }

    printedLength(position, output) {
      if (typeof output.text !== "string") return output.text.end - output.text.start;
      if (output.text || !this.texts) return output.text.length;
      return this.texts.length(position - 1, output.ordinal);
    }

    // The bytes of the r-th recorded round (1-based), to compare two replays.
    turnBytes(r) {
      const range = this.turnRanges[r - 1];
      return range ? this.bytes.subarray(range.start, range.end) : null;
    }

    collect(board, round, position) {
      for (const record of round.created) this.teamOf.set(record.id, record.team);
      for (const gone of round.removed) this.teamOf.set(gone.id, gone.team);
      for (const t of round.transfers) {
        const key = `${t.from.x},${t.from.y},${t.to.x},${t.to.y}`;
        let edge = this.flow.get(key);
        if (!edge) this.flow.set(key, edge = { from: t.from, to: t.to, positions: [] });
        edge.positions.push(position);
      }
      for (const [id, output] of round.outputs) {
        if (!this.printedLength(position, output) && !output.timedOut) continue;
        if (!this.printed.has(id)) this.printed.set(id, []);
        this.printed.get(id).push({ round: position, output });
      }
    }

    record(board, position) {
      if (position % SNAPSHOT_INTERVAL === 0) this.snapshots.push(board.clone());
      if (position === 0) for (const record of board.entities.values()) this.teamOf.set(record.id, record.team);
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
