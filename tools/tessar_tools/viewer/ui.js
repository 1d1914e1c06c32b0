// The page: decodes the embedded replay, wires the controls, the panel and
// the board, and publishes a read-only window.viewerState for inspection.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const SPEEDS = [...$("speed").options].map((o) => Number(o.value));

  let timeline, boardView, chart;
  let view = null;           // { position, board, round }: what is shown
  let playing = false;
  let carry = 0;             // fraction of a round owed to the playback clock
  let lastFrameTime = null;
  let frameRequested = false;
  let hover = null;
  let selectedId = 0;
  let openMs = null;
  let loadError = null;
  const frames = { count: 0, playingMs: 0, workMs: 0, worstWorkMs: 0, rounds: 0 };

  function start() {
    const bytes = Wire.base64ToBytes($("replay-data").textContent.trim());
    const replay = Wire.decode(bytes, "Replay");
    if (!replay.map) throw new Error("the replay holds no map");
    timeline = new Timeline(replay);
    const first = timeline.snapshots[0];
    boardView = new BoardView($("board"), first.width, first.height, first.terrain);
    chart = new Chart($("chart"), timeline);
    $("slider").max = String(timeline.roundCount);
    $("result").textContent = resultText(replay);
    view = timeline.at(0);
    wireControls();
    layout();
    new ResizeObserver(layout).observe($("board-area"));
    requestFrame();
  }

  function resultText(replay) {
    const winner = replay.winner === undefined ? "no winner" : `winner: team ${Rules.TEAMS[replay.winner] || replay.winner}`;
    const parts = [`${timeline.roundCount} rounds`, winner];
    if (replay.win_condition) parts.push(`(${replay.win_condition})`);
    if (replay.resign_message) parts.push(`resigned: "${replay.resign_message}"`);
    return parts.join(" ");
  }

  function layout() {
    const area = $("board-area");
    boardView.resize(area.clientWidth, area.clientHeight);
    const panel = $("panel");
    chart.resize(panel.clientWidth - 20, 240);
    requestFrame();
  }

  function wireControls() {
    $("first").onclick = () => show(0);
    $("last").onclick = () => show(timeline.roundCount);
    $("back").onclick = () => show(view.position - 1);
    $("forward").onclick = () => show(view.position + 1);
    $("play").onclick = togglePlay;
    $("slider").oninput = () => show(Number($("slider").value), true);
    $("speed").onchange = () => { carry = 0; };
    $("chart").onclick = (e) => show(chart.positionAt(e.offsetX));
    const canvas = $("board");
    canvas.onmousemove = (e) => { hover = boardView.tileAt(e.offsetX, e.offsetY); showTooltip(e); requestFrame(); };
    canvas.onmouseleave = () => { hover = null; $("tooltip").hidden = true; requestFrame(); };
    canvas.onclick = (e) => select(boardView.tileAt(e.offsetX, e.offsetY));
    document.addEventListener("keydown", onKey);
  }

  function onKey(e) {
    if (e.target instanceof HTMLSelectElement || e.ctrlKey || e.metaKey || e.altKey) return;
    const stride = e.shiftKey ? 10 : 1;
    const actions = {
      " ": togglePlay,
      ArrowRight: () => show(view.position + stride),
      ArrowLeft: () => show(view.position - stride),
      Home: () => show(0),
      End: () => show(timeline.roundCount),
      "+": () => changeSpeed(1),
      "=": () => changeSpeed(1),
      "-": () => changeSpeed(-1),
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

  // Shows a position chosen by the user; stepping by hand stops playback.
  function show(position, fromSlider = false) {
    position = Math.max(0, Math.min(timeline.roundCount, position));
    if (!fromSlider) setPlaying(false);
    if (position === view.position + 1) view = timeline.advance(view);
    else if (position !== view.position) view = timeline.at(position);
    requestFrame();
  }

  function togglePlay() {
    if (!playing && view.position >= timeline.roundCount) view = timeline.at(0);
    setPlaying(!playing);
  }

  function setPlaying(on) {
    playing = on;
    carry = 0;
    lastFrameTime = null;
    $("play").textContent = on ? "||" : "\u25B6";
    requestFrame();
  }

  function select(tile) {
    if (!tile) { selectedId = 0; requestFrame(); return; }
    const record = view.board.botOn(tile.x, tile.y) || view.board.buildingOn(tile.x, tile.y);
    selectedId = record ? record.id : 0;
    requestFrame();
  }

  function showTooltip(e) {
    const tip = $("tooltip");
    if (!hover) { tip.hidden = true; return; }
    tip.textContent = Describe.tile(view.board, hover.x, hover.y);
    tip.hidden = false;
    const area = $("board-area");
    const left = Math.min(e.offsetX + 14, area.clientWidth - tip.offsetWidth - 4);
    const top = e.offsetY + 18 + tip.offsetHeight > area.clientHeight ? e.offsetY - tip.offsetHeight - 8 : e.offsetY + 18;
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
      for (; carry >= 1 && view.position < timeline.roundCount; carry--) {
        view = timeline.advance(view);
        frames.rounds++;
      }
      if (view.position >= timeline.roundCount) setPlaying(false);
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
    boardView.draw(view.board, view.round, hover, selectedId);
    chart.draw(view.position);
    $("slider").value = String(view.position);
    $("round-label").textContent = view.position === 0
      ? `Start (of ${timeline.roundCount} rounds)`
      : `Round ${view.position} of ${timeline.roundCount}`;
    renderTeams();
    renderSelection();
  }

  function renderTeams() {
    const counts = teamCounts(view.board);
    ["a", "b"].forEach((t, team) => {
      const stats = view.board.stats[team];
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

  function renderSelection() {
    const info = $("selection-info"), heading = $("selection-round"), out = $("selection-output");
    if (!selectedId) {
      info.textContent = "Click a unit on the board to see what it printed.";
      heading.textContent = out.textContent = "";
      return;
    }
    const record = view.board.entities.get(selectedId);
    info.textContent = record ? Describe.entity(record) : `#${selectedId} is not on the board in this round.`;
    // Bots count rounds from 0: during the r-th round get_current_round() was r - 1.
    heading.textContent = view.position ? `Printed in round ${view.position} (get_current_round() = ${view.position - 1}):` : "";
    const output = view.round ? view.round.outputs.get(selectedId) : undefined;
    if (!output) out.textContent = "(no turn this round)";
    else out.textContent = (output.text || "(printed nothing)") + (output.timedOut ? "\n[turn timed out]" : "");
  }

  function plain(record) {
    return { ...record };
  }

  window.viewerState = Object.freeze({
    get ready() { return openMs !== null; },
    get error() { return loadError; },
    get openMs() { return openMs; },
    get position() { return view ? view.position : 0; },
    get roundCount() { return timeline ? timeline.roundCount : 0; },
    get playing() { return playing; },
    get speed() { return SPEEDS[$("speed").selectedIndex]; },
    get selectedId() { return selectedId; },
    get snapshotInterval() { return Timeline.SNAPSHOT_INTERVAL; },
    size() { return { width: view.board.width, height: view.board.height }; },
    // Where tiles are drawn, in CSS pixels from the board canvas's corner.
    geometry() { return { tile: boardView.tile, originX: boardView.originX, originY: boardView.originY }; },
    entities() { return [...view.board.entities.values()].map(plain).sort((a, b) => a.id - b.id); },
    buildingAt(x, y) { const r = view.board.buildingOn(x, y); return r ? plain(r) : null; },
    botAt(x, y) { const r = view.board.botOn(x, y); return r ? plain(r) : null; },
    teams() {
      const counts = teamCounts(view.board);
      return view.board.stats.map((s, team) => ({
        titanium: s.titanium, collected: s.collected, ammo: s.ammo, stores: s.stores.slice(),
        units: counts.units[team], bots: counts.bots[team], buildings: counts.buildings[team],
      }));
    },
    round() {
      if (!view.round) return null;
      const copy = JSON.parse(JSON.stringify({ ...view.round, outputs: null }));
      copy.outputs = Object.fromEntries(view.round.outputs);
      return copy;
    },
    panelText() { return { teams: $("teams").innerText, selection: $("selection").innerText, tooltip: $("tooltip").hidden ? "" : $("tooltip").textContent }; },
    frameStats() { return { ...frames, fps: frames.playingMs ? (frames.count * 1000) / frames.playingMs : 0 }; },
    schema() { return Wire.SCHEMA; },
  });

  try {
    start();
  } catch (err) {
    loadError = String(err && err.message ? err.message : err);
    document.body.innerHTML = "";
    const message = document.createElement("p");
    message.className = "error";
    message.textContent = "Cannot show this replay: " + loadError;
    document.body.appendChild(message);
  }
})();
