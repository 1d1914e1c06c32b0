// The page: decodes the embedded replay, wires the controls, the panel and
// the board, and publishes a read-only window.viewerState for inspection.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const SPEEDS = [...$("speed").options].map((o) => Number(o.value));

  let timeline, boardView, chart, log, timeChart = null;
  let unitLogKey = "";       // the unit and search the log pane shows, to rebuild it only on change
  let unitLogRound = -1;     // the round its entries are marked for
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
    log = new MatchLog(JSON.parse(new TextDecoder().decode(Wire.base64ToBytes($("log-data").textContent.trim()))));
    $("slider").max = String(timeline.roundCount);
    $("result").textContent = resultText(replay);
    showLog();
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

  // The parts of the page that come from the match log, when there is one.
  function showLog() {
    if (log.match) {
      const names = log.botNames(), m = log.match;
      const map = String(m.map || "?").split(/[\\/]/).pop();
      $("match-info").textContent = `${names.A} (A) vs ${names.B} (B) \u00b7 seed ${m.seed} \u00b7 map ${map}`;
    }
    const strip = $("markers");
    for (const marker of log.markers) {
      if (marker.round > timeline.roundCount) continue;
      const button = document.createElement("button");
      button.className = `marker marker-${marker.event}`;
      button.style.left = `${(marker.round / Math.max(1, timeline.roundCount)) * 100}%`;
      button.title = marker.text;
      button.dataset.round = String(marker.round);
      button.dataset.unit = String(marker.unit);
      button.onclick = () => { show(marker.round); selectUnit(marker.unit); };
      strip.appendChild(button);
    }
    strip.hidden = log.markers.length === 0;
    if (log.times.size) {
      timeChart = new TimeChart($("time-chart"), log, timeline.roundCount, timeline.teamOf);
      $("times").hidden = false;
      $("slowest").textContent = "Slowest turns:\n" + timeChart.slowest
        .map((s) => `  unit ${s.unit} (team ${s.team}) round ${s.round}: ${TimeChart.formatMicros(s.micros)}`).join("\n");
    }
    if (log.general.length) {
      $("general-log").hidden = false;
      $("general-log").textContent = "stderr naming no unit:\n" + log.general.join("");
    }
  }

  function layout() {
    const area = $("board-area");
    boardView.resize(area.clientWidth, area.clientHeight);
    const panel = $("panel");
    chart.resize(panel.clientWidth - 20, 240);
    if (timeChart) timeChart.resize(panel.clientWidth - 20, 90);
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
    $("time-chart").onclick = (e) => { if (timeChart) show(timeChart.positionAt(e.offsetX)); };
    $("indicators").onchange = requestFrame;
    $("log-search").oninput = requestFrame;
    $("log-entries").onclick = (e) => {
      const row = e.target.closest(".log-entry");
      if (row) show(Number(row.dataset.round));
    };
    const canvas = $("board");
    canvas.onmousemove = (e) => { hover = boardView.tileAt(e.offsetX, e.offsetY); showTooltip(e); requestFrame(); };
    canvas.onmouseleave = () => { hover = null; $("tooltip").hidden = true; requestFrame(); };
    // Wheel zooms at the pointer; dragging pans a zoomed board; a drag is not a click.
    let drag = null;
    canvas.onwheel = (e) => {
      e.preventDefault();
      boardView.zoomAt(e.deltaY < 0 ? 1.25 : 0.8, e.offsetX, e.offsetY);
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
      boardView.pan(dx, dy);
      requestFrame();
    });
    canvas.onclick = (e) => { if (!drag) select(boardView.tileAt(e.offsetX, e.offsetY)); };
    canvas.ondblclick = () => { boardView.zoom = 1; boardView.panX = boardView.panY = 0; layout(); };
    document.addEventListener("keydown", onKey);
  }

  function onKey(e) {
    if (e.target instanceof HTMLSelectElement || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.target instanceof HTMLInputElement && e.target.type === "search") return;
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
    if (!tile) { selectUnit(0); return; }
    const record = view.board.botOn(tile.x, tile.y) || view.board.buildingOn(tile.x, tile.y);
    selectUnit(record ? record.id : 0);
  }

  function selectUnit(id) {
    selectedId = id;
    requestFrame();
  }

  function showIndicator(id) {
    const choice = $("indicators").value;
    if (choice === "all") return true;
    if (choice === "none") return false;
    if (choice === "selected") return id === selectedId;
    return timeline.teamOf.get(id) === (choice === "A" ? 0 : 1);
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
    boardView.draw(view.board, view.round, hover, selectedId, showIndicator);
    chart.draw(view.position);
    if (timeChart) timeChart.draw(view.position);
    $("slider").value = String(view.position);
    $("round-label").textContent = view.position === 0
      ? `Start (of ${timeline.roundCount} rounds)`
      : `Round ${view.position} of ${timeline.roundCount}`;
    renderTeams();
    renderSelection();
    renderUnitLog();
  }

  // The list is rebuilt only when the unit or the search changes; moving
  // through the rounds only marks the shown round's entries.
  function renderUnitLog() {
    const key = `${selectedId}|${$("log-search").value}`;
    if (key !== unitLogKey) {
      unitLogKey = key;
      unitLogRound = -1;
      $("unit-log").hidden = !selectedId;
      if (selectedId) UnitLog.render($("log-entries"), selectedId, timeline.printed, log, $("log-search").value);
    }
    if (!selectedId || unitLogRound === view.position) return;
    unitLogRound = view.position;
    const list = $("log-entries");
    for (const row of list.querySelectorAll(".current")) row.classList.remove("current");
    const rows = list.querySelectorAll(`.log-entry[data-round="${view.position}"]`);
    for (const row of rows) row.classList.add("current");
    if (rows.length) rows[0].scrollIntoView({ block: "nearest" });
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
    geometry() { return { tile: boardView.tile, originX: boardView.originX, originY: boardView.originY, zoom: boardView.zoom }; },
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
    markers() { return [...document.querySelectorAll("#markers .marker")].map((m) => ({ round: Number(m.dataset.round), unit: Number(m.dataset.unit), event: m.className.replace(/.*marker-/, ""), title: m.title })); },
    matchInfo() { return $("match-info").textContent; },
    unitLogText() { return $("unit-log").hidden ? "" : $("log-entries").innerText; },
    slowestText() { return $("times").hidden ? "" : $("slowest").textContent; },
    shownIndicators() {
      if (!view.round) return { dots: [], lines: [] };
      return { dots: view.round.dots.filter((d) => showIndicator(d.id)).map((d) => d.id), lines: view.round.lines.filter((l) => showIndicator(l.id)).map((l) => l.id) };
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
