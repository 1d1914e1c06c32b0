// The marks above the round slider: crashes, timeouts and deaths from the
// match log on one row, the match's turning points (and where two replays
// part) on another. Marks closer than a few pixels form one group, drawn
// once with its count; clicking a group of several lists them, so every
// mark can be reached.
"use strict";

const Marks = (() => {
  const GROUP_PX = 8;
  const SEVERITY = ["crash", "timeout", "death", "diverge", "core-hit", "turret", "lead"];
  const ROWS = { crash: 0, timeout: 0, death: 0, diverge: 1, "core-hit": 1, turret: 1, lead: 1 };

  // marks: [{ position, unit, event, text, stack? }]; go(position, unit).
  function render(strip, list, marks, roundCount, go) {
    strip.replaceChildren();
    list.hidden = true;
    const width = Math.max(1, strip.clientWidth);
    const span = Math.max(1, roundCount);
    const groups = new Map();
    for (const mark of marks) {
      const bucket = Math.floor(((mark.position / span) * width) / GROUP_PX);
      const key = `${ROWS[mark.event] || 0}:${bucket}`;
      if (!groups.has(key)) groups.set(key, []);
      groups.get(key).push(mark);
    }
    for (const group of groups.values()) {
      group.sort((a, b) => a.position - b.position || SEVERITY.indexOf(a.event) - SEVERITY.indexOf(b.event));
      const worst = group.reduce((w, m) => (SEVERITY.indexOf(m.event) < SEVERITY.indexOf(w.event) ? m : w), group[0]);
      const button = document.createElement("button");
      button.className = `mark-group mark-${worst.event} mark-row-${ROWS[worst.event] || 0}`;
      button.style.left = `${(group[0].position / span) * 100}%`;
      button.dataset.round = String(group[0].position);
      button.dataset.count = String(group.length);
      button.title = group.map((m) => m.text).join("\n");
      if (group.length > 1) button.textContent = String(group.length);
      button.onclick = (e) => {
        e.stopPropagation();
        if (group.length === 1) { list.hidden = true; go(group[0].position, group[0].unit); return; }
        showList(list, group, button, go);
      };
      strip.appendChild(button);
    }
    strip.hidden = marks.length === 0;
  }

  function showList(list, group, anchor, go) {
    list.replaceChildren();
    for (const mark of group) {
      const item = document.createElement("button");
      item.className = `mark-item mark-item-${mark.event}`;
      item.dataset.round = String(mark.position);
      item.dataset.unit = String(mark.unit || 0);
      item.dataset.event = mark.event;
      item.textContent = mark.text + (mark.stack ? "\n" + mark.stack : "");
      item.onclick = () => { list.hidden = true; go(mark.position, mark.unit); };
      list.appendChild(item);
    }
    list.hidden = false;
    const track = anchor.parentElement.getBoundingClientRect();
    const at = anchor.getBoundingClientRect();
    list.style.left = `${Math.max(0, Math.min(at.left - track.left, track.width - list.offsetWidth))}px`;
  }

  return { render };
})();
