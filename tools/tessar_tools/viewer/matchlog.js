// The match log embedded beside the replay, sorted for the page: the match's
// description, markers for crashes, timeouts and deaths, each unit's stderr
// and tracebacks by round, and the wall time of every unit's turn.
// Log rounds count from 1, as the slider's positions do.
"use strict";

const MatchLog = (() => {
  const MARKED = new Set(["crash", "timeout", "death"]);

  const isRound = (r) => Number.isInteger(r) && r >= 1;
  const isUnit = (u) => Number.isInteger(u) && u >= 0;

  class MatchLog {
    constructor(records) {
      this.present = records.length > 0;
      this.match = null;
      this.result = null;
      this.markers = [];          // { round, unit, team, event, text }
      this.entries = new Map();   // unit -> [{ round, event, text }]
      this.general = [];          // stderr lines that name no unit
      this.times = new Map();     // round -> Map(unit -> micros)
      for (const record of records) this.add(record);
      this.markers.sort((a, b) => a.round - b.round || a.unit - b.unit);
    }

    add(record) {
      const { event, unit } = record;
      // A log whose match line says "round_base": 0 counts rounds as the bots
      // do; the slider's positions count from 1.
      const base = this.match && this.match.round_base === 0 ? 0 : 1;
      const round = Number.isInteger(record.round) ? record.round + 1 - base : record.round;
      if (event === "match") this.match = record;
      else if (event === "result" || event === "failure") this.result = record;
      else if (event === "turn_times" && isRound(round) && record.micros && typeof record.micros === "object") {
        const times = new Map();
        for (const [id, micros] of Object.entries(record.micros)) {
          if (Number.isFinite(micros)) times.set(Number(id), micros);
        }
        this.times.set(round, times);
      } else if (event === "stderr") {
        const text = String(record.text ?? "");
        if (isRound(round) && isUnit(unit)) this.entry(unit, { round, event, text });
        else this.general.push(text);
      } else if (MARKED.has(event) && isRound(round) && isUnit(unit)) {
        const text = describe(record);
        this.markers.push({ round, unit, team: String(record.team ?? ""), event, text });
        const detail = event === "crash" && record.traceback ? text + "\n" + record.traceback : text;
        this.entry(unit, { round, event, text: detail });
      }
    }

    entry(unit, item) {
      if (!this.entries.has(unit)) this.entries.set(unit, []);
      this.entries.get(unit).push(item);
    }

    // The bots' names: their directories' (or a lone file's) names.
    botNames() {
      const bots = (this.match && this.match.bots) || {};
      const name = (bot) => {
        if (!bot || !bot.path) return "?";
        const parts = String(bot.path).split(/[\\/]+/).filter(Boolean);
        const last = parts.pop() || "?";
        return last === "main.py" && parts.length ? parts.pop() : last;
      };
      return { A: name(bots.A), B: name(bots.B) };
    }
  }

  function describe(record) {
    const who = `unit ${record.unit}${record.kind ? " (" + record.kind + ")" : ""}, team ${record.team ?? "?"}, round ${record.round}`;
    if (record.event === "crash") return `crashed in ${record.stage || "turn"}: ${record.error || "error"} - ${who}`;
    if (record.event === "timeout") return `turn timed out - ${who}`;
    const by = record.by === null || record.by === undefined ? "" : ` by #${record.by}`;
    return `died (${record.cause || "unknown"}${by}) - ${who}`;
  }

  return MatchLog;
})();
