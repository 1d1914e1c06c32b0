// What is drawn for the selected entity: the tiles it sees and the tiles
// it can attack, both from the rules' own shapes that the page carries
// (the viewer never restates them), its trail and where it died, and the
// titanium that flowed through the selected building lately.
"use strict";

const Overlay = (() => {
  const FLOW_WINDOW = 50;  // rounds of hand-overs shown, up to the shown one

  function placed(offsets, record, board) {
    const tiles = [];
    for (const [dx, dy] of offsets || []) {
      const x = record.x + dx, y = record.y + dy;
      if (board.inBounds(x, y)) tiles.push({ x, y });
    }
    return tiles;
  }

  function vision(record, shapes, board) {
    return shapes ? placed(shapes.vision[record.kind], record, board) : [];
  }

  // A gunner's or sentinel's reach follows its facing; the launcher's disc
  // is the same whatever it faces.
  function attack(record, shapes, board) {
    const byFacing = shapes && shapes.reach[record.kind];
    if (!byFacing) return [];
    return placed(byFacing[String(record.direction)] || byFacing["0"], record, board);
  }

  // The hand-overs of the last FLOW_WINDOW rounds that feed the entity's
  // tiles or leave them, followed upstream and downstream.
  function flow(record, timeline, position, board) {
    const recent = [];
    for (const edge of timeline.flow.values()) {
      let count = 0;
      for (let i = edge.positions.length - 1; i >= 0 && edge.positions[i] > position - FLOW_WINDOW; i--) {
        if (edge.positions[i] <= position) count++;
      }
      if (count) recent.push({ from: edge.from, to: edge.to, count });
    }
    const key = (p) => `${p.x},${p.y}`;
    const start = board.footprint(record).map((i) => key({ x: i % board.width, y: Math.floor(i / board.width) }));
    const shown = new Set();
    for (const [from, to] of [["from", "to"], ["to", "from"]]) {
      const seen = new Set(start);
      const queue = [...start];
      while (queue.length) {
        const here = queue.shift();
        for (const edge of recent) {
          if (key(edge[from]) !== here) continue;
          shown.add(edge);
          const next = key(edge[to]);
          if (!seen.has(next)) { seen.add(next); queue.push(next); }
        }
      }
    }
    return [...shown];
  }

  // The overlays of entity id at a view; `on` says which are wanted.
  function of(id, view, timeline, shapes, on) {
    if (!id) return null;
    const unit = timeline.history.get(id);
    const record = view.board.entities.get(id);
    const overlay = {};
    if (on.trail && unit && unit.kind === "builder_bot") overlay.trail = timeline.history.trail(id, view.position);
    if (unit && unit.death && unit.death.position <= view.position && unit.death.x !== null) {
      overlay.death = { x: unit.death.x + (unit.kind === "core" ? 0.5 : 0), y: unit.death.y + (unit.kind === "core" ? 0.5 : 0) };
      overlay.deathSize = unit.kind === "core" ? 0.8 : 0.4;
    }
    if (record) {
      if (on.vision) overlay.vision = vision(record, shapes, view.board);
      if (on.attack) overlay.attack = attack(record, shapes, view.board);
      if (on.flow && record.kind !== "builder_bot") overlay.flow = flow(record, timeline, view.position, view.board);
    }
    return overlay;
  }

  return { of, vision, attack, flow, FLOW_WINDOW };
})();
