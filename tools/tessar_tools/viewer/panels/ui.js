// The page: decodes the embedded replay (or two, side by side), wires the
// controls, the panel and the boards, follows the URL fragment
// (#round=R&unit=U, R as get_current_round() counts), and publishes a
// read-only window.viewerState for inspection.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const SPEEDS = [...$("speed").options].map((o) => Number(o.value));
  const TABS = ["match", "ended", "compare", "legend"];
  const PRELOAD_TEXT = 4_000_000;  // bytes of printed text

  // One replay on the page: its timeline, log, board view and shown view.
  let sides = [];
  let shapes = null;
  let chart, timeChart = null, hpChart;
  let position = 0;          // the shown position; each side clamps it to its own rounds
  let diverge = null;        // compare mode: the first position where the replays part
  let unitLogKey = "";       // the unit and search the log pane shows, to rebuild it only on change
  let unitLogRound = -1;     // the round its entries are marked for
  let playing = false;
  let carry = 0;             // fraction of a round owed to the playback clock
  let lastFrameTime = null;
  let frameRequested = false;
  let hover = null;          // { side, x, y }
  let selectedId = 0;
  let selectedSide = 0;
  let drawnPosition = -1;
  let lastHash = "";
  let openMs = null;
  let loadError = null;
  const frames = { count: 0, playingMs: 0, workMs: 0, worstWorkMs: 0, rounds: 0 };

  const primary = () => sides[0];
  const roundCount = () => Math.max(...sides.map((s) => s.timeline.roundCount));
  const label = (p) => `round ${p - 1}`;

  async function embeddedBytes(id) {
    const element = $(id);
    const text = element ? element.textContent.trim() : "";
    if (!text) return null;
    const bytes = Wire.base64ToBytes(text);
    if (element.dataset.encoding !== "deflate") return bytes;
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate"));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  function embeddedJson(id, fallback) {
    const element = $(id);
    const text = element ? element.textContent.trim() : "";
    return text ? JSON.parse(text) : fallback;
  }

  // Printed text arrived: the unit log is built again with it, at most a
  // few times a second while many blocks arrive.
  let rebuildTimer = null;
  let preloads = 0;
  function textsLoaded() {
    if (rebuildTimer !== null) return;
    rebuildTimer = setTimeout(() => {
      rebuildTimer = null;
      unitLogKey = "";
      requestFrame();
    }, 150);
  }

  async function makeSide(index, dataId, logId, canvasId) {
    const bytes = await embeddedBytes(dataId);
    if (!bytes) return null;
    const suffix = index ? `-${index}` : "";
    const texts = Texts.fromPage(`texts-index${suffix}`, `texts-data${suffix}`, textsLoaded);
    const timeline = new Timeline(bytes, texts);
    // A little text is inflated just after the page is drawn; much waits
    // until it is shown.
    const printed = texts.lengths.reduce((n, round) => round.reduce((m, length) => m + length, n), 0);
    if (printed < PRELOAD_TEXT) {
      preloads++;
      setTimeout(() => { texts.encoded.forEach((_, b) => texts.load(b)); preloads--; }, 0);
    }
    const logText = $(logId).textContent.trim();
    const log = new MatchLog(logText ? JSON.parse(new TextDecoder().decode(Wire.base64ToBytes(logText))) : []);
    timeline.history.applyLog(log);
    const first = timeline.snapshots[0];
    const boardView = new BoardView($(canvasId), first.width, first.height, first.terrain);
    return { index, timeline, log, boardView, view: timeline.at(0), summary: Summary.of(timeline), canvas: $(canvasId) };
  }

  async function start() {
    shapes = embeddedJson("shapes-data", null);
    sides = [await makeSide(0, "replay-data", "log-data", "board")];
    const second = await makeSide(1, "replay-data-1", "log-data-1", "board-1");
    if (second) sides.push(second);
    const one = primary();
    chart = new Chart($("chart"), one.timeline);
    hpChart = new HpChart($("hp-chart"));
    $("slider").max = String(roundCount());
    $("result").textContent = resultText(one.timeline);
    showLog();
    if (second) startCompare(second);
    // Two replays: how each ended, one under the other.
    $("summary").replaceChildren(...sides.map((side) => {
      const part = document.createElement("div");
      part.className = "summary-part";
      Summary.render(part, side.summary, (p, unit) => { go(p, unit); });
      if (sides.length > 1) part.prepend(Object.assign(document.createElement("h2"), { textContent: primary().titles[side.index] }));
      return part;
    }));
    Legend.render($("legend"));
    wireControls();
    layout();
    new ResizeObserver(layout).observe($("board-area"));
    const startAt = embeddedJson("start-data", {});
    applyLink(location.hash.length > 1 ? location.hash : linkOf(startAt));
    window.addEventListener("hashchange", () => { if (location.hash !== lastHash) applyLink(location.hash); });
    requestFrame();
  }

  function resultText(timeline) {
    const replay = timeline.replay;
    const winner = replay.winner === undefined ? "no winner" : `winner: team ${Rules.TEAMS[replay.winner] || replay.winner}`;
    const parts = [`${timeline.roundCount} rounds`, winner];
    if (replay.win_condition) parts.push(`(${replay.win_condition})`);
    if (replay.resign_message) parts.push(`resigned: "${replay.resign_message}"`);
    return parts.join(" ");
  }

  function startCompare(second) {
    const titles = [document.querySelector("h1").textContent, $("replay-data-1").dataset.title || "second replay"];
    sides.forEach((side, i) => {
      $(`wrap-${i}`).hidden = false;
      $(`board-title-${i}`).hidden = false;
      $(`board-title-${i}`).textContent = `${titles[i]}: ${resultText(side.timeline)}`;
    });
    document.querySelector("h1").textContent = `${titles[0]} | ${titles[1]}`;
    $("result").textContent = "";
    diverge = Compare.divergence(primary().timeline, second.timeline);
    document.querySelector('#tabs [data-tab="compare"]').hidden = false;
    primary().titles = titles;
    showTab("compare");
  }

  // The parts of the page that come from the match log, when there is one.
  function showLog() {
    const log = primary().log, timeline = primary().timeline;
    if (log.match) {
      const names = log.botNames(), m = log.match;
      const map = String(m.map || "?").split(/[\\/]/).pop();
      $("match-info").textContent = `${names.A} (A) vs ${names.B} (B) \u00b7 seed ${m.seed} \u00b7 map ${map}`;
    }
    if (log.times.size) {
      timeChart = new TimeChart($("time-chart"), log, timeline.roundCount, timeline.teamOf);
      $("times").hidden = false;
      $("slowest").textContent = "Slowest turns:\n" + timeChart.slowest
        .map((s) => `  unit ${s.unit} (team ${s.team}) ${label(s.round)}: ${TimeChart.formatMicros(s.micros)}`).join("\n");
    }
    if (log.general.length) {
      $("general-log").hidden = false;
      $("general-log").textContent = "stderr naming no unit:\n" + log.general.join("");
    }
  }

  function allMarks() {
    const one = primary();
    const marks = one.log.markers
      .filter((m) => m.round <= one.timeline.roundCount)
      .map((m) => ({ position: m.round, unit: m.unit, event: m.event, text: m.text, stack: m.stack }));
    for (const point of one.summary.points) marks.push({ ...point });
    if (diverge !== null) marks.push({ position: diverge, unit: 0, event: "diverge", text: `the replays part in ${label(diverge)}` });
    return marks;
  }

  function layout() {
    const compare = sides.length > 1;
    for (const side of sides) {
      const wrap = $(`wrap-${side.index}`);
      const title = compare ? $(`board-title-${side.index}`).offsetHeight : 0;
      side.boardView.resize(wrap.clientWidth, Math.max(1, wrap.clientHeight - title));
    }
    const panel = $("panel");
    const width = Math.max(100, panel.clientWidth - 40);
    chart.resize(width, 200);
    hpChart.resize(width, 56);
    if (timeChart) timeChart.resize(width, 90);
    Marks.render($("markers"), $("mark-list"), allMarks(), roundCount(), go);
    requestFrame();
  }

  function showTab(name) {
    for (const tab of TABS) $(`tab-${tab}`).hidden = tab !== name;
    for (const button of document.querySelectorAll("#tabs button")) button.classList.toggle("active", button.dataset.tab === name);
    if (name === "match") layout();
  }

  function wireControls() {
    $("first").onclick = () => show(0);
    $("last").onclick = () => show(roundCount());
    $("back").onclick = () => show(position - 1);
    $("forward").onclick = () => show(position + 1);
    $("play").onclick = togglePlay;
    $("slider").oninput = () => show(Number($("slider").value), true);
    $("speed").onchange = () => { carry = 0; };
    $("chart").onclick = (e) => show(chart.positionAt(e.offsetX));
    $("time-chart").onclick = (e) => { if (timeChart) show(timeChart.positionAt(e.offsetX)); };
    $("hp-chart").onclick = (e) => show(Math.round((e.offsetX / hpChart.width) * primary().timeline.roundCount));
    $("indicators").onchange = requestFrame;
    $("log-search").oninput = requestFrame;
    for (const id of ["show-trail", "show-vision", "show-attack", "show-flow"]) $(id).onchange = requestFrame;
    for (const button of document.querySelectorAll("#tabs button")) button.onclick = () => showTab(button.dataset.tab);
    $("log-entries").onclick = (e) => {
      const row = e.target.closest(".log-entry");
      if (row) show(Number(row.dataset.round));
    };
    document.addEventListener("click", (e) => {
      if (!e.target.closest("#mark-list") && !e.target.closest(".mark-group")) $("mark-list").hidden = true;
    });
    for (const side of sides) wireBoard(side);
    document.addEventListener("keydown", onKey);
  }

  function wireBoard(side) {
    const canvas = side.canvas, view = side.boardView;
    const tileAt = (e) => view.tileAt(e.offsetX, e.offsetY);
    canvas.onmousemove = (e) => {
      const tile = tileAt(e);
      hover = tile ? { side: side.index, ...tile } : null;
      showTooltip(e, side);
      requestFrame();
    };
    canvas.onmouseleave = () => { hover = null; $("tooltip").hidden = true; requestFrame(); };
    // Wheel zooms at the pointer; dragging pans a zoomed board; a drag is not a click.
    let drag = null;
    canvas.onwheel = (e) => {
      e.preventDefault();
      view.zoomAt(e.deltaY < 0 ? 1.25 : 0.8, e.offsetX, e.offsetY);
      requestFrame();
    };
    canvas.onmousedown = (e) => { drag = { x: e.clientX, y: e.clientY, moved: 0 }; };
    window.addEventListener("mouseup", () => { if (drag && drag.moved < 4) drag = null; else if (drag) setTimeout(() => { drag = null; }); });
    window.addEventListener("mousemove", (e) => {
      if (!drag || !(e.buttons & 1)) return;
      const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
      drag.moved += Math.abs(dx) + Math.abs(dy);
      drag.x = e.clientX;
      drag.y = e.clientY;
      view.pan(dx, dy);
      requestFrame();
    });
    canvas.onclick = (e) => { if (!drag) select(side, tileAt(e)); };
    canvas.ondblclick = () => { view.zoom = 1; view.panX = view.panY = 0; layout(); };
  }

  function onKey(e) {
    if (e.target instanceof HTMLSelectElement || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.target instanceof HTMLInputElement && e.target.type === "search") return;
    const stride = e.shiftKey ? 10 : 1;
    const actions = {
      " ": togglePlay,
      ArrowRight: () => show(position + stride),
      ArrowLeft: () => show(position - stride),
      Home: () => show(0),
      End: () => show(roundCount()),
      "+": () => changeSpeed(1),
      "=": () => changeSpeed(1),
      "-": () => changeSpeed(-1),
      Escape: () => { $("mark-list").hidden = true; },
    };
    const action = actions[e.key];
    if (!action) return;
    e.preventDefault();
    action();
  }

  function changeSpeed(delta) {
    const select = $("speed");
    select.selectedIndex = Math.max(0, Math.min(SPEEDS.length - 1, select.selectedIndex + delta));
    carry = 0;
  }

  // Moves every side to a position (each clamps it to its own rounds).
  function moveTo(target) {
    position = Math.max(0, Math.min(roundCount(), target));
    for (const side of sides) {
      const own = Math.min(position, side.timeline.roundCount);
      if (own === side.view.position) continue;
      side.view = own === side.view.position + 1 ? side.timeline.advance(side.view) : side.timeline.at(own);
    }
  }

  // Shows a position chosen by the user; stepping by hand stops playback.
  function show(target, fromSlider = false) {
    if (!fromSlider) setPlaying(false);
    moveTo(target);
    requestFrame();
  }

  // Goes to a position and selects a unit there (0: keeps the selection).
  function go(target, unit) {
    show(target);
    if (unit) selectUnit(unit, 0);
  }

  function togglePlay() {
    if (!playing && position >= roundCount()) moveTo(0);
    setPlaying(!playing);
  }

  function setPlaying(on) {
    playing = on;
    carry = 0;
    lastFrameTime = null;
    $("play").textContent = on ? "||" : "\u25B6";
    requestFrame();
  }

  function select(side, tile) {
    if (!tile) { selectUnit(0, side.index); return; }
    const board = side.view.board;
    const record = board.botOn(tile.x, tile.y) || board.buildingOn(tile.x, tile.y);
    selectUnit(record ? record.id : 0, side.index);
  }

  function selectUnit(id, sideIndex) {
    selectedId = id;
    selectedSide = sideIndex;
    requestFrame();
  }

  // ------------------------------------------------------------ links

  function linkOf(where) {
    const parts = [];
    if (Number.isInteger(where.round)) parts.push(`round=${where.round}`);
    if (Number.isInteger(where.unit) && where.unit > 0) parts.push(`unit=${where.unit}`);
    return parts.length ? "#" + parts.join("&") : "";
  }

  // "#round=40&unit=73": round 40 as bots count it (the board after it), unit 73.
  function applyLink(hash) {
    const params = new URLSearchParams(String(hash || "").replace(/^#/, ""));
    const round = Number.parseInt(params.get("round") ?? "", 10);
    const unit = Number.parseInt(params.get("unit") ?? "", 10);
    if (Number.isInteger(round)) show(round + 1);
    if (Number.isInteger(unit) && unit >= 0) selectUnit(unit, 0);
  }

  function updateLink() {
    if (playing) return;
    const hash = linkOf({ round: position > 0 ? position - 1 : undefined, unit: selectedId || undefined });
    if (hash === lastHash) return;
    lastHash = hash;
    try {
      history.replaceState(null, "", hash || location.pathname + location.search);
    } catch (err) {
      // an opaque page (a notebook's frame) has no address to change
    }
  }

  // ------------------------------------------------------------ drawing

  function showIndicator(id) {
    const choice = $("indicators").value;
    if (choice === "all") return true;
    if (choice === "none") return false;
    if (choice === "selected") return id === selectedId;
    return primary().timeline.teamOf.get(id) === (choice === "A" ? 0 : 1);
  }

  function overlayToggles() {
    return { trail: $("show-trail").checked, vision: $("show-vision").checked, attack: $("show-attack").checked, flow: $("show-flow").checked };
  }

  function overlayOf(side) {
    return Overlay.of(selectedId, side.view, side.timeline, shapes, overlayToggles());
  }

  function showTooltip(e, side) {
    const tip = $("tooltip");
    if (!hover) { tip.hidden = true; return; }
    tip.textContent = Describe.tile(side.view.board, hover.x, hover.y);
    tip.hidden = false;
    const area = $("board-area");
    const box = area.getBoundingClientRect();
    const x = e.clientX - box.left, y = e.clientY - box.top;
    const left = Math.min(x + 14, area.clientWidth - tip.offsetWidth - 4);
    const top = y + 18 + tip.offsetHeight > area.clientHeight ? y - tip.offsetHeight - 8 : y + 18;
    tip.style.left = Math.max(0, left) + "px";
    tip.style.top = Math.max(0, top) + "px";
  }

  function requestFrame() {
    if (frameRequested) return;
    frameRequested = true;
    requestAnimationFrame(frame);
  }

  function frame(now) {
    frameRequested = false;
    const workStart = performance.now();
    if (playing) {
      if (lastFrameTime !== null) {
        const elapsed = now - lastFrameTime;
        carry += (elapsed / 1000) * SPEEDS[$("speed").selectedIndex];
        frames.playingMs += elapsed;
        frames.count++;
      }
      lastFrameTime = now;
      for (; carry >= 1 && position < roundCount(); carry--) {
        moveTo(position + 1);
        frames.rounds++;
      }
      if (position >= roundCount()) setPlaying(false);
    }
    render();
    if (playing) {
      const work = performance.now() - workStart;
      frames.workMs += work;
      frames.worstWorkMs = Math.max(frames.worstWorkMs, work);
      requestFrame();
    }
    if (openMs === null) openMs = performance.now();
  }

  function render() {
    for (const side of sides) {
      const tileHover = hover && hover.side === side.index ? hover : null;
      side.boardView.draw(side.view.board, side.view.round, tileHover, selectedId, showIndicator, overlayOf(side));
    }
    chart.draw(primary().view.position);
    if (timeChart) timeChart.draw(primary().view.position);
    $("slider").value = String(position);
    $("round-label").textContent = roundLabel();
    renderTeams();
    renderSelection();
    renderUnitLog();
    if (sides.length > 1) renderCompare();
    drawnPosition = position;
    updateLink();
  }

  function roundLabel() {
    const count = roundCount();
    if (position === 0) return `Start (${count} rounds: 0\u2013${Math.max(0, count - 1)})`;
    return `Round ${position - 1} (${position} of ${count} played)`;
  }

  // The list is rebuilt only when the unit or the search changes; moving
  // through the rounds only marks the shown round's entries.
  function renderUnitLog() {
    const side = sides[selectedSide] || primary();
    const key = `${selectedSide}|${selectedId}|${$("log-search").value}`;
    if (key !== unitLogKey) {
      unitLogKey = key;
      unitLogRound = -1;
      $("unit-log").hidden = !selectedId;
      if (selectedId) UnitLog.render($("log-entries"), selectedId, side.timeline, side.log, $("log-search").value);
    }
    if (!selectedId || unitLogRound === position) return;
    unitLogRound = position;
    const list = $("log-entries");
    for (const row of list.querySelectorAll(".current")) row.classList.remove("current");
    const rows = list.querySelectorAll(`.log-entry[data-round="${position}"]`);
    for (const row of rows) row.classList.add("current");
    // Scroll the list alone: the selection above it stays where it is.
    if (rows.length) list.scrollTop = rows[0].offsetTop - list.clientHeight / 3;
  }

  function renderTeams() {
    const counts = teamCounts(primary().view.board);
    ["a", "b"].forEach((t, team) => {
      const stats = primary().view.board.stats[team];
      $(`${t}-titanium`).textContent = stats.titanium;
      $(`${t}-collected`).textContent = stats.collected;
      $(`${t}-ammo`).textContent = stats.ammo;
      $(`${t}-units`).textContent = counts.units[team];
      $(`${t}-bots`).textContent = counts.bots[team];
      $(`${t}-buildings`).textContent = counts.buildings[team];
    });
  }

  function teamCounts(board) {
    const counts = { units: [0, 0], bots: [0, 0], buildings: [0, 0] };
    for (const record of board.entities.values()) {
      if (record.team > 1) continue;
      if (Rules.UNIT_KINDS.has(record.kind)) counts.units[record.team]++;
      if (record.kind === "builder_bot") counts.bots[record.team]++;
      else counts.buildings[record.team]++;
    }
    return counts;
  }

  // Born, where it died and by whom, as text.
  function story(unit, timeline) {
    if (!unit) return "";
    const lines = [unit.born ? `Made in ${label(unit.born)} at (${unit.path[0].x}, ${unit.path[0].y}).` : `On the map from the start at (${unit.path[0].x}, ${unit.path[0].y}).`];
    if (unit.kind === "builder_bot") lines.push(`Stood on ${new Set(unit.path.map((s) => `${s.x},${s.y}`)).size} tiles, moved ${unit.path.length - 1} times.`);
    if (unit.death) {
      const where = unit.death.x === null ? "" : ` at (${unit.death.x}, ${unit.death.y})`;
      const killer = unit.death.by ? timeline.history.get(unit.death.by) : null;
      const by = killer ? ` by ${Describe.KIND_NAMES[killer.kind] || killer.kind} #${killer.id} (team ${Rules.TEAMS[killer.team] || "?"})`
        : unit.death.by ? ` by #${unit.death.by}` : "";
      const cause = unit.death.cause && unit.death.cause !== "destroyed" ? ` (${unit.death.cause})` : "";
      lines.push(`Destroyed in ${label(unit.death.position)}${where}${by}${cause}.`);
    }
    return lines.join("\n");
  }

  function renderSelection() {
    const info = $("selection-info"), heading = $("selection-round"), out = $("selection-output");
    const side = sides[selectedSide] || primary();
    const shown = !!selectedId;
    $("hp-chart").hidden = !shown;
    $("overlay-toggles").hidden = !shown;
    out.hidden = !shown;
    if (!shown) {
      info.textContent = "Click a unit or building on the board.";
      heading.textContent = out.textContent = $("selection-story").textContent = "";
      return;
    }
    const record = side.view.board.entities.get(selectedId);
    const unit = side.timeline.history.get(selectedId);
    if (record) info.textContent = Describe.entity(record);
    else if (unit && unit.death && unit.death.position <= side.view.position) info.textContent = `${Describe.KIND_NAMES[unit.kind] || unit.kind} #${selectedId}, team ${Rules.TEAMS[unit.team] || "?"}: destroyed`;
    else info.textContent = `#${selectedId} is not on the board in this round.`;
    $("selection-story").textContent = story(unit, side.timeline);
    hpChart.draw(unit, side.timeline.roundCount, side.view.position);
    heading.textContent = side.view.position ? `Printed in round ${side.view.position - 1}:` : "";
    const output = side.view.round ? side.view.round.outputs.get(selectedId) : undefined;
    if (!output) out.textContent = "(no turn this round)";
    else {
      const text = side.timeline.outputText(side.view.position, output);
      out.textContent = (text === null ? "(loading\u2026)" : text || "(printed nothing)") + (output.timedOut ? "\n[turn timed out]" : "");
    }
  }

  function renderCompare() {
    const [first, second] = sides;
    const info = {
      diverge,
      results: sides.map((s, i) => `${first.titles[i]}: ${resultText(s.timeline)}`),
    };
    Compare.render($("compare"), info, Compare.diff(first.view.board, second.view.board), first.titles, go);
  }

  function plain(record) {
    return { ...record };
  }

  function roundCopy(side) {
    const round = side.view.round;
    if (!round) return null;
    const copy = JSON.parse(JSON.stringify({ ...round, outputs: null }));
    copy.outputs = {};
    for (const [id, output] of round.outputs) copy.outputs[id] = { text: side.timeline.outputText(side.view.position, output), timedOut: output.timedOut };
    return copy;
  }

  window.viewerState = Object.freeze({
    get ready() { return openMs !== null; },
    get error() { return loadError; },
    get openMs() { return openMs; },
    get position() { return position; },
    get drawnPosition() { return drawnPosition; },
    get roundCount() { return sides.length ? roundCount() : 0; },
    get playing() { return playing; },
    get speed() { return SPEEDS[$("speed").selectedIndex]; },
    get selectedId() { return selectedId; },
    get snapshotInterval() { return Timeline.SNAPSHOT_INTERVAL; },
    get roundLabel() { return $("round-label").textContent; },
    get diverge() { return diverge; },
    get sideCount() { return sides.length; },
    get textsIdle() { return preloads === 0 && rebuildTimer === null && sides.every((s) => s.timeline.texts.idle); },
    select(id, side = 0) { selectUnit(id, side); },
    size() { return { width: primary().view.board.width, height: primary().view.board.height }; },
    // Where tiles are drawn, in CSS pixels from the board canvas's corner.
    geometry(side = 0) { const v = sides[side].boardView; return { tile: v.tile, originX: v.originX, originY: v.originY, zoom: v.zoom }; },
    entities(side = 0) { return [...sides[side].view.board.entities.values()].map(plain).sort((a, b) => a.id - b.id); },
    buildingAt(x, y) { const r = primary().view.board.buildingOn(x, y); return r ? plain(r) : null; },
    botAt(x, y) { const r = primary().view.board.botOn(x, y); return r ? plain(r) : null; },
    teams(side = 0) {
      const board = sides[side].view.board;
      const counts = teamCounts(board);
      return board.stats.map((s, team) => ({
        titanium: s.titanium, collected: s.collected, ammo: s.ammo, stores: s.stores.slice(),
        units: counts.units[team], bots: counts.bots[team], buildings: counts.buildings[team],
      }));
    },
    round(side = 0) { return roundCopy(sides[side]); },
    markers() { return primary().log.markers.map((m) => ({ round: m.round, unit: m.unit, event: m.event, title: m.text, stack: m.stack })); },
    markGroups() { return [...document.querySelectorAll("#markers .mark-group")].map((g) => ({ round: Number(g.dataset.round), count: Number(g.dataset.count), className: g.className, title: g.title })); },
    turningPoints() { return primary().summary.points.map((p) => ({ ...p })); },
    summary() { const s = primary().summary; return { headline: s.headline, condition: s.condition, lines: s.lines.slice(), tieBreak: s.tieBreak, decider: s.decider, text: $("summary").innerText }; },
    history(id, side = 0) { const u = sides[side].timeline.history.get(id); return u ? JSON.parse(JSON.stringify(u)) : null; },
    overlay(side = 0) { return JSON.parse(JSON.stringify(overlayOf(sides[side]) || {})); },
    legendKeys() { return [...document.querySelectorAll("#legend .legend-item")].map((i) => i.dataset.key); },
    compareRows() { return sides.length > 1 ? Compare.diff(sides[0].view.board, sides[1].view.board) : []; },
    compareText() { return $("compare").innerText; },
    matchInfo() { return $("match-info").textContent; },
    unitLogText() { return $("unit-log").hidden ? "" : $("log-entries").innerText; },
    slowestText() { return $("times").hidden ? "" : $("slowest").textContent; },
    shownIndicators() {
      const round = primary().view.round;
      if (!round) return { dots: [], lines: [] };
      return { dots: round.dots.filter((d) => showIndicator(d.id)).map((d) => d.id), lines: round.lines.filter((l) => showIndicator(l.id)).map((l) => l.id) };
    },
    panelText() { return { teams: $("teams").innerText, selection: $("selection").innerText, tooltip: $("tooltip").hidden ? "" : $("tooltip").textContent }; },
    frameStats() { return { ...frames, fps: frames.playingMs ? (frames.count * 1000) / frames.playingMs : 0 }; },
    schema() { return Wire.SCHEMA; },
  });

  start().catch((err) => {
    loadError = String(err && err.message ? err.message : err);
    document.body.innerHTML = "";
    const message = document.createElement("p");
    message.className = "error";
    message.textContent = "Cannot show this replay: " + loadError;
    document.body.appendChild(message);
  });
})();
