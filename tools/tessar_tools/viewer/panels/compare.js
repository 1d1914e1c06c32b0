// Two replays of one map side by side: the first round where they part
// (the first recorded round whose events differ) and the teams' figures of
// both at the shown round, with their differences.
"use strict";

const Compare = (() => {
  const ROWS = [
    ["titanium", "Stored titanium"], ["collected", "Collected titanium"], ["ammo", "Ammunition"],
    ["units", "Units"], ["bots", "Builder bots"], ["buildings", "Buildings"],
  ];

  // The first position whose round differs (its events, or the length of
  // a text printed in it), or null when the replays are the same throughout.
  function divergence(first, second) {
    const rounds = Math.max(first.roundCount, second.roundCount);
    const same = (x, y) => x.length === y.length && x.every((v, i) => v === y[i]);
    for (let r = 1; r <= rounds; r++) {
      const a = first.turnBytes(r), b = second.turnBytes(r);
      if (!a || !b || !same(a, b)) return r;
      if (!same(first.texts.lengths[r - 1] || [], second.texts.lengths[r - 1] || [])) return r;
    }
    return null;
  }

  function figures(board) {
    const out = [0, 1].map((t) => ({ ...board.stats[t], units: 0, bots: 0, buildings: 0 }));
    for (const record of board.entities.values()) {
      if (record.team > 1) continue;
      if (Rules.UNIT_KINDS.has(record.kind)) out[record.team].units++;
      if (record.kind === "builder_bot") out[record.team].bots++;
      else out[record.team].buildings++;
    }
    return out;
  }

  // Rows of [label, team, first, second, second - first].
  function diff(firstBoard, secondBoard) {
    const a = figures(firstBoard), b = figures(secondBoard);
    const rows = [];
    for (const team of [0, 1]) {
      for (const [key, label] of ROWS) rows.push({ label, team: Rules.TEAMS[team], first: a[team][key], second: b[team][key], delta: b[team][key] - a[team][key] });
    }
    return rows;
  }

  function render(element, info, rows, titles, go) {
    element.replaceChildren();
    const line = document.createElement("p");
    line.className = "diverge-line";
    if (info.diverge === null) line.textContent = "The two replays are the same in every round.";
    else line.textContent = `They part in round ${info.diverge - 1}: every round before it is the same in both.`;
    element.appendChild(line);
    if (info.diverge !== null) {
      const button = document.createElement("button");
      button.textContent = "Show the round where they part";
      button.onclick = () => go(info.diverge, 0);
      element.appendChild(button);
    }
    for (const result of info.results) {
      const p = document.createElement("p");
      p.textContent = result;
      element.appendChild(p);
    }
    const table = document.createElement("table");
    table.className = "diff";
    const head = table.insertRow();
    for (const text of ["", "Team", titles[0], titles[1], "\u0394"]) head.appendChild(Object.assign(document.createElement("th"), { textContent: text }));
    for (const row of rows) {
      const tr = table.insertRow();
      tr.insertCell().textContent = row.label;
      tr.insertCell().textContent = row.team;
      tr.insertCell().textContent = String(row.first);
      tr.insertCell().textContent = String(row.second);
      const delta = tr.insertCell();
      delta.textContent = row.delta > 0 ? `+${row.delta}` : String(row.delta);
      if (row.delta) delta.className = "changed";
    }
    element.appendChild(table);
  }

  return { divergence, diff, render };
})();
