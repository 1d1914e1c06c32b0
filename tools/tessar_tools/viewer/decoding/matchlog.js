// The match log embedded beside the replay, sorted for the page: the match's
// description, markers for crashes, timeouts and deaths, each unit's stderr
// and tracebacks by round, and the wall time of every unit's turn.
// A log whose match record says "round_base": 0 numbers rounds as
// get_current_round() does; older logs count from 1, as the slider's
// positions do. Everything here is kept in slider positions.
"use strict";

const MatchLog = (() => {
  const MARKED = new Set(["crash", "timeout", "death"]);

  const isPosition = (p) => Number.isInteger(p) && p >= 1;
  const isUnit = (u) => Number.isInteger(u) && u >= 0;

  class MatchLog {
    constructor(records) {
      this.present = records.length > 0;
      this.match = null;
      this.result = null;
      this.markers = [];          // { round, unit, team, event, text }
      this.entries = new Map();   // unit -> [{ round, event, text }]
      this.general = [];          // stderr lines that name no unit
      this.times = new Map();     // position -> Map(unit -> micros)
      this.deaths = [];           // { round, unit, cause, by }
      const match = records.find((r) => r.event === "match");
      this.offset = match && match.round_base === 0 ? 1 : 0;
      for (const record of records) this.add(record);
      this.markers.sort((a, b) => a.round - b.round || a.unit - b.unit);
    }

    add(record) {
      const { event, unit } = record;
      const round = Number.isInteger(record.round) ? record.round + this.offset : null;
      if (event === "match") this.match = record;
      else if (event === "result" || event === "failure") this.result = record;
      else if (event === "turn_times" && isPosition(round) && record.micros && typeof record.micros === "object") {
        const times = new Map();
        for (const [id, micros] of Object.entries(record.micros)) {
          if (Number.isFinite(micros)) times.set(Number(id), micros);
        }
        this.times.set(round, times);
      } else if (event === "stderr") {
        const text = String(record.text ?? "");
        if (isPosition(round) && isUnit(unit)) this.entry(unit, { round, event, text });
        else this.general.push(text);
      } else if (MARKED.has(event) && isPosition(round) && isUnit(unit)) {
        const text = describe(record, round);
        const stack = event === "timeout" ? stackText(record) : "";
        this.markers.push({ round, unit, team: String(record.team ?? ""), event, text, stack: stack.replace(/^\n/, "") });
        let detail = event === "crash" && record.traceback ? text + "\n" + record.traceback : text;
        if (event === "timeout") detail = text + stack;
        if (event === "death") this.deaths.push({ round, unit, cause: String(record.cause ?? ""), by: record.by });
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

  // `position` is the slider's; the label is the bots' round number.
  function describe(record, position) {
    const who = `unit ${record.unit}${record.kind ? " (" + record.kind + ")" : ""}, team ${record.team ?? "?"}, round ${position - 1}`;
    if (record.event === "crash") return `crashed in ${record.stage || "turn"}: ${record.error || "error"} - ${who}`;
    if (record.event === "timeout") {
      const where = typeof record.where === "string" && record.where ? ` at ${record.where}` : "";
      return `turn timed out${where} - ${who}`;
    }
    const by = record.by === null || record.by === undefined ? "" : ` by #${record.by}`;
    return `died (${record.cause || "unknown"}${by}) - ${who}`;
  }

  // The bot's stack where a timed-out turn was interrupted, innermost last.
  function stackText(record) {
    if (!Array.isArray(record.stack) || !record.stack.length) return "";
    return "\n" + record.stack.map((line) => String(line).replace(/\n+$/, "")).join("\n");
  }

  return MatchLog;
})();
