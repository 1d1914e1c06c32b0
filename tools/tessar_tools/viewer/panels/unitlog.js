// One unit's story across all rounds: what it printed (from the replay),
// its stderr, tracebacks, timeouts and death (from the match log), filtered
// by a search text. Everything is set as text, never as markup. A long
// entry shows its first lines only, and the search looks at those; the
// round's whole output is in the selection panel when that round is shown.
"use strict";

const UnitLog = (() => {
  const LABELS = { stdout: "out", stderr: "err", crash: "CRASH", timeout: "TIMEOUT", death: "DEATH" };

  // Every entry of a unit, in round order: stdout before the log's lines.
  // Printed text is fetched only here, when the unit is chosen; `waiting`
  // says whether some of it is still being inflated.
  function entriesOf(unit, timeline, log) {
    let waiting = false;
    const items = (timeline.printed.get(unit) || []).map((p) => {
      const text = timeline.outputShortened(p.round, p.output);
      if (text === null) waiting = true;
      return {
        round: p.round, event: "stdout",
        text: (text === null ? "(loading\u2026)" : text.replace(/\n+$/, "")) + (p.output.timedOut ? "\n[turn timed out]" : ""),
      };
    });
    for (const item of log.entries.get(unit) || []) items.push(item);
    const entries = items.filter((i) => i.text !== "").sort((a, b) => a.round - b.round);
    entries.waiting = waiting;
    return entries;
  }

  function matches(item, needle) {
    return !needle || item.text.toLowerCase().includes(needle) || LABELS[item.event].toLowerCase() === needle;
  }

  // Fills the list element with the unit's entries that match the search.
  // Each entry is a clickable row carrying its position; its label is the
  // bots' round number.
  function render(list, unit, timeline, log, search) {
    list.replaceChildren();
    const needle = search.trim().toLowerCase();
    const all = entriesOf(unit, timeline, log);
    const shown = all.filter((item) => matches(item, needle));
    for (const item of shown) {
      const row = document.createElement("div");
      row.className = `log-entry log-${item.event}`;
      row.dataset.round = String(item.round);
      const head = document.createElement("span");
      head.className = "log-head";
      head.textContent = `r${item.round - 1} ${LABELS[item.event]} `;
      const body = document.createElement("span");
      body.textContent = item.event === "stdout" ? item.text : Texts.shorten(item.text.replace(/\n+$/, ""));
      row.append(head, body);
      list.appendChild(row);
    }
    if (!shown.length) list.textContent = all.waiting ? "(loading\u2026)" : needle ? "(nothing matches)" : "(this unit wrote nothing)";
    return all.waiting;
  }

  return { entriesOf, render };
})();
