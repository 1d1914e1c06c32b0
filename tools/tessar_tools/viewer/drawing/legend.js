// The legend: every glyph and colour of the board, drawn by the board's own
// renderer on small sample boards, and the marks of the timeline.
"use strict";

const Legend = (() => {
  const TILE = 22;
  const blank = () => ({
    shots: [], fired: [], throws: [], moves: [], heals: [], built: [], hits: [], removed: [],
    transfers: [], outputs: new Map(), dots: [], lines: [], conversions: [], created: [],
  });
  const entity = (kind, team, x, y, extra = {}) => ({
    id: 1, team, kind, x, y, hp: 10, maxHp: 10, direction: 0, item: null, ...extra,
  });
  const p = (x, y) => ({ x, y });

  // [key, label, width, height, terrain code, fill(board, round, overlay)]
  function samples() {
    const list = [
      ["terrain-empty", "Floor", 1, 1, 0, () => {}],
      ["terrain-wall", "Wall", 1, 1, 1, () => {}],
      ["terrain-ore", "Titanium ore", 1, 1, 2, () => {}],
    ];
    for (const [team, name] of [[0, "team A"], [1, "team B"]]) {
      list.push(
        [`core-${team}`, `Core, ${name} (2\u00d72)`, 2, 2, 0, (b) => b.place(entity("core", team, 0, 0))],
        [`builder_bot-${team}`, `Builder bot, ${name}`, 1, 1, 0, (b) => b.place(entity("builder_bot", team, 0, 0))],
        [`conveyor-${team}`, `Conveyor, ${name} (arrow: its way)`, 1, 1, 0, (b) => b.place(entity("conveyor", team, 0, 0, { direction: 3 }))],
        [`splitter-${team}`, `Splitter, ${name} (ahead and both sides)`, 1, 1, 0, (b) => b.place(entity("splitter", team, 0, 0, { direction: 3 }))],
        [`harvester-${team}`, `Harvester, ${name}`, 1, 1, 2, (b) => b.place(entity("harvester", team, 0, 0))],
        [`barrier-${team}`, `Barrier, ${name}`, 1, 1, 0, (b) => b.place(entity("barrier", team, 0, 0))],
        [`gunner-${team}`, `Gunner, ${name} (barrel: facing)`, 1, 1, 0, (b) => b.place(entity("gunner", team, 0, 0, { direction: 3 }))],
        [`sentinel-${team}`, `Sentinel, ${name} (barrel: facing)`, 1, 1, 0, (b) => b.place(entity("sentinel", team, 0, 0, { direction: 3 }))],
        [`launcher-${team}`, `Launcher, ${name}`, 1, 1, 0, (b) => b.place(entity("launcher", team, 0, 0))],
      );
    }
    list.push(
      ["item", "Titanium on a conveyor", 1, 1, 0, (b) => b.place(entity("conveyor", 2, 0, 0, { direction: 3, item: 5 }))],
      ["hp-bar", "Hit points (green, yellow, red)", 1, 1, 0, (b) => b.place(entity("builder_bot", 0, 0, 0, { hp: 4, maxHp: 10 }))],
      ["shot-gunner", "Gunner shot", 3, 1, 0, (b, r) => r.shots.push({ from: p(0, 0), to: p(2, 0), kind: "gunner" })],
      ["shot-sentinel", "Sentinel shot", 3, 1, 0, (b, r) => r.shots.push({ from: p(0, 0), to: p(2, 0), kind: "sentinel" })],
      ["fired", "Builder bot shot", 2, 1, 0, (b, r) => r.fired.push({ from: p(0, 0), to: p(1, 0) })],
      ["heal", "Heal", 2, 1, 0, (b, r) => r.heals.push({ from: p(0, 0), to: p(1, 0) })],
      ["throw", "Launcher throw", 3, 1, 0, (b, r) => r.throws.push({ from: p(0, 0), to: p(2, 0) })],
      ["move", "Move this round", 2, 1, 0, (b, r) => r.moves.push({ from: p(0, 0), to: p(1, 0) })],
      ["hit", "Damage taken", 1, 1, 0, (b, r) => r.hits.push({ x: 0, y: 0, delta: -1 })],
      ["removed", "Destroyed this round", 1, 1, 0, (b, r) => r.removed.push({ x: 0, y: 0, kind: "builder_bot", team: 0 })],
      ["built", "Built this round", 1, 1, 0, (b, r) => r.built.push({ at: p(0, 0) })],
      ["indicator", "A bot's indicator dot and line", 2, 1, 0, (b, r) => {
        r.lines.push({ id: 1, a: p(0, 0), b: p(1, 0), color: "rgb(90,255,120)" });
        r.dots.push({ id: 1, at: p(1, 0), color: "rgb(90,255,120)" });
      }],
      ["overlay-vision", "Selected: tiles it sees", 2, 1, 0, (b, r, o) => { o.vision = [p(0, 0), p(1, 0)]; }],
      ["overlay-attack", "Selected: tiles it can attack", 2, 1, 0, (b, r, o) => { o.attack = [p(0, 0), p(1, 0)]; }],
      ["overlay-trail", "Selected: its path (dashes: thrown)", 3, 1, 0, (b, r, o) => { o.trail = [p(0, 0), p(1, 0), { x: 2, y: 0, thrown: true }]; }],
      ["overlay-death", "Selected: where it was destroyed", 1, 1, 0, (b, r, o) => { o.death = p(0, 0); }],
      ["overlay-flow", "Selected: titanium flow, last rounds", 2, 1, 0, (b, r, o) => { o.flow = [{ from: p(0, 0), to: p(1, 0), count: 4 }]; }],
    );
    return list;
  }

  const MARKS = [
    ["crash", "A unit crashed"], ["timeout", "A turn timed out"], ["death", "A unit died"],
    ["turret", "First turret of a team"], ["core-hit", "First damage to a team's core"],
    ["lead", "Largest change of the titanium lead"], ["diverge", "Two replays part here"],
  ];

  function render(element) {
    element.replaceChildren();
    for (const [key, label, w, h, code, fill] of samples()) {
      const item = document.createElement("div");
      item.className = "legend-item";
      item.dataset.key = key;
      const canvas = document.createElement("canvas");
      const terrain = new Uint8Array(w * h).fill(code);
      const view = new BoardView(canvas, w, h, terrain);
      view.resize(w * TILE, h * TILE);
      const board = new Board(w, h, terrain);
      const round = blank(), overlay = {};
      fill(board, round, overlay);
      view.draw(board, round, null, 0, () => true, overlay);
      const text = document.createElement("span");
      text.textContent = label;
      item.append(canvas, text);
      element.appendChild(item);
    }
    for (const [event, label] of MARKS) {
      const item = document.createElement("div");
      item.className = "legend-item";
      item.dataset.key = `mark-${event}`;
      const swatch = document.createElement("span");
      swatch.className = `legend-mark mark-${event}`;
      const text = document.createElement("span");
      text.textContent = `Timeline mark: ${label}`;
      item.append(swatch, text);
      element.appendChild(item);
    }
  }

  return { render };
})();
