// One unit's story across all rounds: what it printed (from the replay),
// its stderr, tracebacks, timeouts and death (from the match log), filtered
// by a search text. Everything is set as text, never as markup.
"use strict";

const UnitLog = (() => {
  const LABELS = { stdout: "out", stderr: "err", crash: "CRASH", timeout: "TIMEOUT", death: "DEATH" };

  // Every entry of a unit, in round order: stdout before the log's lines.
  function entriesOf(unit, printed, log) {
    const items = (printed.get(unit) || []).map((p) => ({
      round: p.round, event: "stdout", text: p.text.replace(/\n+$/, "") + (p.timedOut ? "\n[turn timed out]" : ""),
    }));
    for (const item of log.entries.get(unit) || []) items.push(item);
    return items.filter((i) => i.text !== "").sort((a, b) => a.round - b.round);
  }

  function matches(item, needle) {
    return !needle || item.text.toLowerCase().includes(needle) || LABELS[item.event].toLowerCase() === needle;
  }

  // Fills the list element with the unit's entries that match the search.
  // Each entry is a clickable row carrying its round.
  function render(list, unit, printed, log, search) {
    list.replaceChildren();
    const needle = search.trim().toLowerCase();
    const shown = entriesOf(unit, printed, log).filter((item) => matches(item, needle));
    for (const item of shown) {
      const row = document.createElement("div");
      row.className = `log-entry log-${item.event}`;
      row.dataset.round = String(item.round);
      const head = document.createElement("span");
      head.className = "log-head";
      head.textContent = `r${item.round} ${LABELS[item.event]} `;
      const body = document.createElement("span");
      body.textContent = item.text.replace(/\n+$/, "");
      row.append(head, body);
      list.appendChild(row);
    }
    if (!shown.length) list.textContent = needle ? "(nothing matches)" : "(this unit wrote nothing)";
    return shown.length;
  }

  return { entriesOf, render };
})();
