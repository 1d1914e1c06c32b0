// One unit's story across all rounds: what it printed (from the replay),
// its stderr, tracebacks, timeouts and death (from the match log), filtered
// by a search text. Everything is set as text, never as markup. A long
// entry shows its first lines only; the round's whole output is in the
// selection panel when that round is shown.
"use strict";

const UnitLog = (() => {
  const LABELS = { stdout: "out", stderr: "err", crash: "CRASH", timeout: "TIMEOUT", death: "DEATH" };
  const SHOWN_LINES = 40;

  // Every entry of a unit, in round order: stdout before the log's lines.
  // Printed text is decoded only here, when the unit is chosen.
  function entriesOf(unit, timeline, log) {
    const items = (timeline.printed.get(unit) || []).map((p) => ({
      round: p.round, event: "stdout", text: timeline.text(p.text).replace(/\n+$/, "") + (p.timedOut ? "\n[turn timed out]" : ""),
    }));
    for (const item of log.entries.get(unit) || []) items.push(item);
    return items.filter((i) => i.text !== "").sort((a, b) => a.round - b.round);
  }

  function matches(item, needle) {
    return !needle || item.text.toLowerCase().includes(needle) || LABELS[item.event].toLowerCase() === needle;
  }

  function shortened(text) {
    let cut = -1;
    for (let i = 0, lines = 0; i < text.length; i++) {
      if (text.charCodeAt(i) === 10 && ++lines === SHOWN_LINES) { cut = i; break; }
    }
    if (cut < 0) return text;
    let more = 0;
    for (let i = cut + 1; i < text.length; i++) if (text.charCodeAt(i) === 10) more++;
    return `${text.slice(0, cut)}\n\u2026 ${more + 1} more lines (show the round to read them all)`;
  }

  // Fills the list element with the unit's entries that match the search.
  // Each entry is a clickable row carrying its position; its label is the
  // bots' round number.
  function render(list, unit, timeline, log, search) {
    list.replaceChildren();
    const needle = search.trim().toLowerCase();
    const shown = entriesOf(unit, timeline, log).filter((item) => matches(item, needle));
    for (const item of shown) {
      const row = document.createElement("div");
      row.className = `log-entry log-${item.event}`;
      row.dataset.round = String(item.round);
      const head = document.createElement("span");
      head.className = "log-head";
      head.textContent = `r${item.round - 1} ${LABELS[item.event]} `;
      const body = document.createElement("span");
      body.textContent = shortened(item.text.replace(/\n+$/, ""));
      row.append(head, body);
      list.appendChild(row);
    }
    if (!shown.length) list.textContent = needle ? "(nothing matches)" : "(this unit wrote nothing)";
    return shown.length;
  }

  return { entriesOf, render };
})();
