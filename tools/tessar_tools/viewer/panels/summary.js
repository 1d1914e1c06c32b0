// "How it ended": the win condition in words, the round, the unit that
// destroyed the last core or the tie-break figures, and the turning points
// of the match (first turret and first core damage of each team, the
// largest swing of the stored-titanium lead) for the timeline.
"use strict";

const Summary = (() => {
  const TURRETS = new Set(["gunner", "sentinel", "launcher"]);
  const TIE_BREAKS = [
    // [win condition, label, figure of a team at the end]
    ["titanium_collected", "Collected titanium", (end, t) => end.stats[t].collected],
    ["harvesters", "Harvesters", (end, t) => end.harvesters[t]],
    ["titanium_stored", "Stored titanium", (end, t) => end.stats[t].titanium],
  ];

  const team = (t) => Rules.TEAMS[t] || "?";
  const roundLabel = (position) => `round ${position - 1}`;

  function describeUnit(unit) {
    return unit ? `${Describe.KIND_NAMES[unit.kind] || unit.kind} #${unit.id} (team ${team(unit.team)})` : "";
  }

  // The figures the tie-breaks read, on the last board.
  function endFigures(timeline) {
    const board = timeline.at(timeline.roundCount).board;
    const harvesters = [0, 0];
    for (const record of board.entities.values()) if (record.kind === "harvester" && record.team <= 1) harvesters[record.team]++;
    return { stats: board.stats, harvesters };
  }

  function turningPoints(timeline) {
    const points = [];
    const firstTurret = [null, null], firstCoreHit = [null, null];
    for (const unit of timeline.history.units.values()) {
      if (unit.team > 1) continue;
      if (TURRETS.has(unit.kind) && unit.born > 0 && (!firstTurret[unit.team] || unit.born < firstTurret[unit.team].born)) {
        firstTurret[unit.team] = unit;
      }
      if (unit.kind === "core") {
        const hit = unit.hp.find((h) => h.position > 0 && h.hp < unit.maxHp);
        if (hit && (!firstCoreHit[unit.team] || hit.position < firstCoreHit[unit.team].position)) {
          firstCoreHit[unit.team] = { position: hit.position, unit };
        }
      }
    }
    for (const t of [0, 1]) {
      const turret = firstTurret[t];
      if (turret) points.push({ position: turret.born, unit: turret.id, event: "turret", text: `first turret of team ${team(t)}: ${describeUnit(turret)}, ${roundLabel(turret.born)}` });
      const hit = firstCoreHit[t];
      if (hit) points.push({ position: hit.position, unit: hit.unit.id, event: "core-hit", text: `first damage to team ${team(t)}'s core #${hit.unit.id}, ${roundLabel(hit.position)}` });
    }
    const [a, b] = timeline.series.titanium;
    let best = null;
    for (let r = 1; r <= timeline.roundCount; r++) {
      const swing = (a[r] - b[r]) - (a[r - 1] - b[r - 1]);
      if (!best || Math.abs(swing) > Math.abs(best.swing)) best = { position: r, swing, before: a[r - 1] - b[r - 1], after: a[r] - b[r] };
    }
    if (best && best.swing !== 0) {
      points.push({
        position: best.position, unit: 0, event: "lead",
        text: `largest change of the stored-titanium lead (A \u2212 B): ${best.before} \u2192 ${best.after}, ${roundLabel(best.position)}`,
      });
    }
    return points.sort((p, q) => p.position - q.position);
  }

  function of(timeline) {
    const replay = timeline.replay;
    const winner = Number.isInteger(replay.winner) ? replay.winner : null;
    const condition = replay.win_condition || "";
    const last = timeline.roundCount;
    const out = { winner, condition, lastRound: last - 1, lines: [], tieBreak: null, decider: null, points: turningPoints(timeline) };
    out.headline = winner === null ? "No winner" : `Team ${team(winner)} won`;
    const loser = winner === null ? null : 1 - winner;
    const fallenCore = loser === null ? null : [...timeline.history.units.values()]
      .filter((u) => u.kind === "core" && u.team === loser && u.death)
      .sort((p, q) => q.death.position - p.death.position)[0];
    if (condition === "core_destroyed" || condition === "resigned") {
      if (condition === "resigned") {
        out.lines.push(`Team ${team(loser)} resigned${replay.resign_message ? `: "${replay.resign_message}"` : ""}.`);
      }
      if (fallenCore) {
        const by = fallenCore.death.by ? timeline.history.get(fallenCore.death.by) : null;
        out.decider = { position: fallenCore.death.position, unit: by ? by.id : fallenCore.id };
        out.lines.push(`Team ${team(loser)}'s last core #${fallenCore.id} fell in ${roundLabel(fallenCore.death.position)}` +
          (by ? `, destroyed by ${describeUnit(by)}.` : condition === "resigned" ? " (the resignation)." : "."));
      }
    } else if (condition === "timeout") {
      out.lines.push(`The match stopped after ${last} rounds with both cores standing, so nobody won.`);
    } else if (condition) {
      const end = endFigures(timeline);
      out.lines.push(`Both teams reached the end (${last} rounds) or lost their cores together: the tie-breaks decided.`);
      const rows = TIE_BREAKS.map(([name, label, figure]) => ({ name, label, a: figure(end, 0), b: figure(end, 1), decided: name === condition }));
      rows.push({ name: "coinflip", label: "Coin flip", a: "", b: "", decided: condition === "coinflip" });
      out.tieBreak = rows;
    }
    out.conditionText = condition ? `${condition}, after ${roundLabel(last)}` : "(the replay names no win condition)";
    return out;
  }

  // Fills an element with the summary, as text; `go(position, unit)` is
  // called when a round is clicked.
  function render(element, summary, go) {
    element.replaceChildren();
    const add = (tag, text, className) => {
      const node = document.createElement(tag);
      node.textContent = text;
      if (className) node.className = className;
      element.appendChild(node);
      return node;
    };
    add("h3", summary.headline, summary.winner === null ? "" : summary.winner === 0 ? "team-a" : "team-b");
    add("div", `Win condition: ${summary.conditionText}`, "summary-condition");
    for (const line of summary.lines) add("p", line);
    if (summary.decider) {
      const button = add("button", "Show that round", "summary-go");
      button.onclick = () => go(summary.decider.position, summary.decider.unit);
    }
    if (summary.tieBreak) {
      const table = document.createElement("table");
      table.className = "tie-breaks";
      const head = table.insertRow();
      for (const text of ["Tie-break (in order)", "Team A", "Team B"]) head.appendChild(Object.assign(document.createElement("th"), { textContent: text }));
      for (const row of summary.tieBreak) {
        const tr = table.insertRow();
        if (row.decided) tr.className = "decided";
        for (const text of [row.label + (row.decided ? " \u2190 decided" : ""), row.a, row.b]) tr.insertCell().textContent = String(text);
      }
      element.appendChild(table);
    }
    add("h3", "Turning points");
    if (!summary.points.length) add("p", "(none)");
    for (const point of summary.points) {
      const button = add("button", point.text, `turning turning-${point.event}`);
      button.onclick = () => go(point.position, point.unit);
    }
  }

  return { of, render };
})();
