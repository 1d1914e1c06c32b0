// Draws a board and its round's happenings onto a canvas, scaled to fit.
"use strict";

const BoardView = (() => {
  const TEAM_COLORS = ["#e8573f", "#3f8ee8", "#aaaaaa"];
  const TEAM_LIGHT = ["#ffb3a5", "#a9cdf7", "#dddddd"];
  const TERRAIN_COLORS = ["#2b2f36", "#6c717c", "#6e5f22"];
  const SHOT_COLORS = { gunner: "#ffb020", sentinel: "#ff4fd8" };
  const OVERLAY_COLORS = {
    vision: "rgba(120,200,255,0.16)", attack: "rgba(255,70,70,0.30)", attackEdge: "rgba(255,110,110,0.75)",
    trail: "#7dfcff", death: "#ff2d2d", flow: "rgba(255,216,74,0.9)",
  };
  const MAX_TILE = 64;  // CSS pixels; bounds the terrain layer's size when zoomed in

  class BoardView {
    constructor(canvas, width, height, terrain) {
      this.canvas = canvas;
      this.ctx = canvas.getContext("2d");
      this.cols = width;
      this.rows = height;
      this.terrain = terrain;
      this.tile = 1;
      this.originX = 0;
      this.originY = 0;
      this.terrainLayer = document.createElement("canvas");
      this.zoom = 1;   // times the tile size that fits the whole board
      this.panX = 0;   // CSS pixels the board is moved from the centre
      this.panY = 0;
    }

    // Zooms by a factor keeping the board point under (cssX, cssY) in place.
    zoomAt(factor, cssX, cssY) {
      const fit = this.fitTile();
      const zoom = Math.max(1, Math.min(MAX_TILE / fit, this.zoom * factor));
      const tile = Math.max(2, Math.floor(fit * zoom));
      const bx = (cssX - this.originX) / this.tile, by = (cssY - this.originY) / this.tile;
      this.zoom = zoom;
      this.panX = cssX - bx * tile - this.centredOrigin(tile).x;
      this.panY = cssY - by * tile - this.centredOrigin(tile).y;
      if (zoom <= 1) this.panX = this.panY = 0;
      this.resize(this.cssWidth, this.cssHeight);
    }

    pan(dx, dy) {
      if (this.zoom <= 1) return;
      this.panX += dx;
      this.panY += dy;
      this.place();
    }

    fitTile() {
      return Math.min(this.cssWidth / Math.max(1, this.cols), this.cssHeight / Math.max(1, this.rows));
    }

    centredOrigin(tile) {
      return { x: (this.cssWidth - tile * this.cols) / 2, y: (this.cssHeight - tile * this.rows) / 2 };
    }

    // Puts the board at the pan offset, never letting it leave the canvas.
    place() {
      const centred = this.centredOrigin(this.tile);
      const slackX = Math.max(0, -centred.x), slackY = Math.max(0, -centred.y);
      this.panX = Math.max(-slackX, Math.min(slackX, this.panX));
      this.panY = Math.max(-slackY, Math.min(slackY, this.panY));
      this.originX = Math.floor(centred.x + this.panX);
      this.originY = Math.floor(centred.y + this.panY);
    }

    // Fits the board into cssWidth x cssHeight at the zoom, keeping tiles square.
    resize(cssWidth, cssHeight) {
      this.cssWidth = cssWidth;
      this.cssHeight = cssHeight;
      const ratio = window.devicePixelRatio || 1;
      this.canvas.style.width = cssWidth + "px";
      this.canvas.style.height = cssHeight + "px";
      this.canvas.width = Math.max(1, Math.round(cssWidth * ratio));
      this.canvas.height = Math.max(1, Math.round(cssHeight * ratio));
      this.ratio = ratio;
      this.tile = Math.max(2, Math.floor(this.fitTile() * this.zoom));
      this.place();
      this.paintTerrain();
    }

    // Terrain never changes, so it is painted once per size and copied.
    paintTerrain() {
      const layer = this.terrainLayer;
      const s = this.tile * this.ratio;
      layer.width = Math.max(1, this.cols * s);
      layer.height = Math.max(1, this.rows * s);
      const ctx = layer.getContext("2d");
      for (let y = 0; y < this.rows; y++) {
        for (let x = 0; x < this.cols; x++) {
          const code = this.terrain[y * this.cols + x];
          ctx.fillStyle = TERRAIN_COLORS[code] || "#000";
          ctx.fillRect(x * s, y * s, s, s);
          if (code === 2) {  // ore specks
            ctx.fillStyle = "#c9a93a";
            ctx.fillRect(x * s + s * 0.2, y * s + s * 0.25, s * 0.14, s * 0.14);
            ctx.fillRect(x * s + s * 0.62, y * s + s * 0.55, s * 0.14, s * 0.14);
          }
        }
      }
      ctx.strokeStyle = "rgba(0,0,0,0.25)";
      ctx.lineWidth = 1;
      ctx.beginPath();
      for (let x = 0; x <= this.cols; x++) { ctx.moveTo(x * s + 0.5, 0); ctx.lineTo(x * s + 0.5, this.rows * s); }
      for (let y = 0; y <= this.rows; y++) { ctx.moveTo(0, y * s + 0.5); ctx.lineTo(this.cols * s, y * s + 0.5); }
      ctx.stroke();
    }

    // The tile under a point given in the canvas's CSS pixels, or null.
    tileAt(cssX, cssY) {
      const x = Math.floor((cssX - this.originX) / this.tile);
      const y = Math.floor((cssY - this.originY) / this.tile);
      return x >= 0 && y >= 0 && x < this.cols && y < this.rows ? { x, y } : null;
    }

    // `showIndicator(id)` says whether unit id's dots and lines are drawn;
    // `overlay` holds the selected entity's overlays (Overlay.of).
    draw(board, round, hover, selectedId, showIndicator = () => true, overlay = null) {
      const ctx = this.ctx;
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.fillStyle = "#15171b";
      ctx.fillRect(0, 0, this.canvas.width, this.canvas.height);
      ctx.drawImage(this.terrainLayer, this.originX * this.ratio, this.originY * this.ratio);
      ctx.setTransform(this.ratio, 0, 0, this.ratio, this.originX * this.ratio, this.originY * this.ratio);
      if (overlay) this.drawUnder(overlay);

      const bots = [];
      for (const record of board.entities.values()) {
        if (record.kind === "builder_bot") bots.push(record); else this.drawBuilding(record);
      }
      for (const bot of bots) this.drawBot(bot);
      for (const record of board.entities.values()) this.drawHealth(record);
      if (round) this.drawRound(round, showIndicator);
      if (overlay) this.drawOver(overlay);
      if (selectedId && board.entities.has(selectedId)) this.outline(board.entities.get(selectedId), "#ffffff", 2);
      if (hover) this.outline({ x: hover.x, y: hover.y, kind: "" }, "rgba(255,255,255,0.6)", 1);
    }

    // Tiles seen and tiles reached: shaded under the entities.
    drawUnder(overlay) {
      const ctx = this.ctx, s = this.tile;
      ctx.fillStyle = OVERLAY_COLORS.vision;
      for (const t of overlay.vision || []) ctx.fillRect(t.x * s, t.y * s, s, s);
      ctx.fillStyle = OVERLAY_COLORS.attack;
      ctx.strokeStyle = OVERLAY_COLORS.attackEdge;
      ctx.lineWidth = 1;
      for (const t of overlay.attack || []) {
        ctx.fillRect(t.x * s, t.y * s, s, s);
        ctx.strokeRect(t.x * s + 1.5, t.y * s + 1.5, s - 3, s - 3);
      }
    }

    // The path walked (dots where it stood, dashes where it was thrown),
    // where it died, and the titanium flow through the selected building.
    drawOver(overlay) {
      const ctx = this.ctx, s = this.tile;
      for (const edge of overlay.flow || []) this.flowArrow(edge.from, edge.to, Math.min(0.16, 0.05 + 0.02 * Math.log2(1 + edge.count)));
      const trail = overlay.trail || [];
      if (trail.length) {
        ctx.lineCap = "round";
        for (let i = 1; i < trail.length; i++) {
          ctx.setLineDash(trail[i].thrown ? [s * 0.2, s * 0.15] : []);
          this.line(trail[i - 1], trail[i], OVERLAY_COLORS.trail, 0.08);
        }
        ctx.setLineDash([]);
        for (const step of trail) this.disc(step, OVERLAY_COLORS.trail, 0.09);
        this.ring(trail[0], OVERLAY_COLORS.trail, 0.22);
        ctx.lineCap = "butt";
      }
      if (overlay.death) this.cross(overlay.death, OVERLAY_COLORS.death, overlay.deathSize || 0.4, true);
    }

    flowArrow(from, to, width) {
      const ctx = this.ctx, s = this.tile;
      const [ax, ay] = this.center(from), [bx, by] = this.center(to);
      const len = Math.hypot(bx - ax, by - ay) || 1;
      const ux = (bx - ax) / len, uy = (by - ay) / len;
      const tipX = bx - ux * s * 0.25, tipY = by - uy * s * 0.25;
      ctx.strokeStyle = OVERLAY_COLORS.flow;
      ctx.fillStyle = OVERLAY_COLORS.flow;
      ctx.lineWidth = Math.max(1, s * width);
      ctx.beginPath();
      ctx.moveTo(ax + ux * s * 0.2, ay + uy * s * 0.2);
      ctx.lineTo(tipX, tipY);
      ctx.stroke();
      const head = s * 0.22;
      ctx.beginPath();
      ctx.moveTo(tipX + ux * head * 0.5, tipY + uy * head * 0.5);
      ctx.lineTo(tipX - ux * head - uy * head * 0.6, tipY - uy * head + ux * head * 0.6);
      ctx.lineTo(tipX - ux * head + uy * head * 0.6, tipY - uy * head - ux * head * 0.6);
      ctx.closePath();
      ctx.fill();
    }

    center(p) {
      return [(p.x + 0.5) * this.tile, (p.y + 0.5) * this.tile];
    }

    drawBuilding(record) {
      const ctx = this.ctx, s = this.tile;
      const x = record.x * s, y = record.y * s;
      const color = TEAM_COLORS[record.team] || TEAM_COLORS[2];
      const light = TEAM_LIGHT[record.team] || TEAM_LIGHT[2];
      switch (record.kind) {
        case "core":
          ctx.fillStyle = color;
          ctx.fillRect(x + s * 0.08, y + s * 0.08, s * 1.84, s * 1.84);
          ctx.strokeStyle = light;
          ctx.lineWidth = Math.max(1, s * 0.1);
          ctx.strokeRect(x + s * 0.3, y + s * 0.3, s * 1.4, s * 1.4);
          break;
        case "conveyor":
        case "splitter":
          ctx.fillStyle = withAlpha(color, 0.35);
          ctx.fillRect(x + s * 0.08, y + s * 0.08, s * 0.84, s * 0.84);
          this.arrow(record, light, 0.32);
          if (record.kind === "splitter") {  // it also feeds both sides
            this.arrow(record, light, 0.2, 2);
            this.arrow(record, light, 0.2, -2);
          }
          if (record.item !== null) {
            ctx.fillStyle = "#ffd84a";
            ctx.beginPath();
            ctx.arc(x + s / 2, y + s / 2, s * 0.13, 0, Math.PI * 2);
            ctx.fill();
          }
          break;
        case "harvester":
          ctx.fillStyle = color;
          ctx.fillRect(x + s * 0.15, y + s * 0.15, s * 0.7, s * 0.7);
          ctx.fillStyle = "#c9a93a";
          diamond(ctx, x + s / 2, y + s / 2, s * 0.2);
          break;
        case "barrier":
          ctx.fillStyle = "#8a8d93";
          ctx.fillRect(x + s * 0.1, y + s * 0.1, s * 0.8, s * 0.8);
          ctx.strokeStyle = color;
          ctx.lineWidth = Math.max(1, s * 0.1);
          ctx.strokeRect(x + s * 0.15, y + s * 0.15, s * 0.7, s * 0.7);
          break;
        case "gunner":
        case "sentinel":
          this.barrel(record, light, record.kind === "sentinel" ? 0.55 : 0.45, record.kind === "sentinel" ? 0.18 : 0.12);
          ctx.fillStyle = color;
          if (record.kind === "sentinel") diamond(ctx, x + s / 2, y + s / 2, s * 0.36);
          else { ctx.beginPath(); ctx.arc(x + s / 2, y + s / 2, s * 0.3, 0, Math.PI * 2); ctx.fill(); }
          break;
        case "launcher":
          ctx.fillStyle = color;
          ctx.beginPath();
          ctx.arc(x + s / 2, y + s / 2, s * 0.36, 0, Math.PI * 2);
          ctx.fill();
          ctx.strokeStyle = light;
          ctx.lineWidth = Math.max(1, s * 0.08);
          ctx.beginPath();
          ctx.arc(x + s / 2, y + s / 2, s * 0.18, 0, Math.PI * 2);
          ctx.stroke();
          break;
        default:
          ctx.fillStyle = "#ff00ff";
          ctx.fillRect(x + s * 0.3, y + s * 0.3, s * 0.4, s * 0.4);
      }
    }

    drawBot(bot) {
      const ctx = this.ctx, s = this.tile;
      ctx.fillStyle = TEAM_LIGHT[bot.team] || TEAM_LIGHT[2];
      ctx.strokeStyle = TEAM_COLORS[bot.team] || TEAM_COLORS[2];
      ctx.lineWidth = Math.max(1, s * 0.1);
      ctx.beginPath();
      ctx.arc((bot.x + 0.5) * s, (bot.y + 0.5) * s, s * 0.26, 0, Math.PI * 2);
      ctx.fill();
      ctx.stroke();
    }

    // Buildings show a bar only when hurt; units and cores always do.
    drawHealth(record) {
      if (record.maxHp <= 0) return;
      if (record.hp >= record.maxHp && !Rules.UNIT_KINDS.has(record.kind)) return;
      const ctx = this.ctx, s = this.tile;
      const span = record.kind === "core" ? 2 : 1;
      const width = s * span * 0.8, height = Math.max(2, s * 0.1);
      const x = (record.x + span * 0.1) * s, y = record.y * s + (record.kind === "builder_bot" ? s * 0.78 : s * 0.02);
      const fraction = Math.max(0, Math.min(1, record.hp / record.maxHp));
      ctx.fillStyle = "rgba(0,0,0,0.7)";
      ctx.fillRect(x, y, width, height);
      ctx.fillStyle = fraction > 0.5 ? "#5ad15a" : fraction > 0.25 ? "#e0c040" : "#e04040";
      ctx.fillRect(x, y, width * fraction, height);
    }

    // A chevron pointing along the facing, turned by `turn` eighths.
    arrow(record, color, size, turn = 0) {
      if (record.direction === 0) return;
      const dir = ((record.direction - 1 + turn + 8) % 8) + 1;
      const ctx = this.ctx, s = this.tile;
      const [cx, cy] = this.center(record);
      const dx = Rules.DX[dir], dy = Rules.DY[dir];
      const len = Math.hypot(dx, dy);
      const ux = dx / len, uy = dy / len;
      const tipX = cx + ux * s * size, tipY = cy + uy * s * size;
      const backX = cx - ux * s * size * 0.3, backY = cy - uy * s * size * 0.3;
      ctx.strokeStyle = color;
      ctx.lineWidth = Math.max(1, s * 0.09);
      ctx.beginPath();
      ctx.moveTo(backX - uy * s * size * 0.8, backY + ux * s * size * 0.8);
      ctx.lineTo(tipX, tipY);
      ctx.lineTo(backX + uy * s * size * 0.8, backY - ux * s * size * 0.8);
      ctx.stroke();
    }

    barrel(record, color, length, width) {
      if (record.direction === 0) return;
      const ctx = this.ctx, s = this.tile;
      const [cx, cy] = this.center(record);
      const dx = Rules.DX[record.direction], dy = Rules.DY[record.direction];
      const len = Math.hypot(dx, dy);
      ctx.strokeStyle = color;
      ctx.lineWidth = Math.max(1, s * width);
      ctx.beginPath();
      ctx.moveTo(cx, cy);
      ctx.lineTo(cx + (dx / len) * s * length, cy + (dy / len) * s * length);
      ctx.stroke();
    }

    drawRound(round, showIndicator) {
      const ctx = this.ctx;
      ctx.lineCap = "round";
      for (const move of round.moves) this.line(move.from, move.to, "rgba(255,255,255,0.25)", 0.06);
      for (const line of round.lines) if (showIndicator(line.id)) this.line(line.a, line.b, line.color, 0.06);
      for (const dot of round.dots) if (showIndicator(dot.id)) this.disc(dot.at, dot.color, 0.14);
      for (const shot of round.shots) {
        const color = SHOT_COLORS[shot.kind] || SHOT_COLORS.gunner;
        this.line(shot.from, shot.to, color, shot.kind === "sentinel" ? 0.12 : 0.08);
        this.ring(shot.to, color, 0.4);
      }
      for (const shot of round.fired) {
        this.line(shot.from, shot.to, "#fff36a", 0.07);
        this.ring(shot.to, "#fff36a", 0.3);
      }
      for (const heal of round.heals) {
        if (heal.from) this.line(heal.from, heal.to, "rgba(90,230,120,0.7)", 0.05);
        this.cross(heal.to, "#5ae678", 0.25, false);
      }
      for (const th of round.throws) this.arc(th.from, th.to, "#c89bff");
      for (const built of round.built) this.outline({ x: built.at.x, y: built.at.y, kind: "" }, "rgba(255,255,255,0.85)", 2);
      for (const hit of round.hits) if (hit.delta < 0) this.ring(hit, "#ff3030", 0.32);
      for (const gone of round.removed) this.cross(gone, TEAM_LIGHT[gone.team] || "#fff", gone.kind === "core" ? 0.8 : 0.35, true);
      ctx.lineCap = "butt";
    }

    line(a, b, color, width) {
      const ctx = this.ctx, s = this.tile;
      ctx.strokeStyle = color;
      ctx.lineWidth = Math.max(1, s * width);
      ctx.beginPath();
      ctx.moveTo(...this.center(a));
      ctx.lineTo(...this.center(b));
      ctx.stroke();
    }

    disc(p, color, radius) {
      const ctx = this.ctx;
      ctx.fillStyle = color;
      ctx.beginPath();
      ctx.arc(...this.center(p), this.tile * radius, 0, Math.PI * 2);
      ctx.fill();
    }

    ring(p, color, radius) {
      const ctx = this.ctx;
      ctx.strokeStyle = color;
      ctx.lineWidth = Math.max(1, this.tile * 0.07);
      ctx.beginPath();
      ctx.arc(...this.center(p), this.tile * radius, 0, Math.PI * 2);
      ctx.stroke();
    }

    // A plus (heal) or a diagonal cross (removed entity).
    cross(p, color, size, diagonal) {
      const ctx = this.ctx, s = this.tile;
      const [cx, cy] = this.center(p);
      const d = s * size;
      ctx.strokeStyle = color;
      ctx.lineWidth = Math.max(1, s * 0.09);
      ctx.beginPath();
      if (diagonal) {
        ctx.moveTo(cx - d, cy - d); ctx.lineTo(cx + d, cy + d);
        ctx.moveTo(cx + d, cy - d); ctx.lineTo(cx - d, cy + d);
      } else {
        ctx.moveTo(cx - d, cy); ctx.lineTo(cx + d, cy);
        ctx.moveTo(cx, cy - d); ctx.lineTo(cx, cy + d);
      }
      ctx.stroke();
    }

    // A launcher's throw: a dashed arc from where the bot was to where it lands.
    arc(from, to, color) {
      const ctx = this.ctx, s = this.tile;
      const [ax, ay] = this.center(from), [bx, by] = this.center(to);
      const lift = Math.hypot(bx - ax, by - ay) * 0.4 + s * 0.5;
      ctx.strokeStyle = color;
      ctx.lineWidth = Math.max(1, s * 0.07);
      ctx.setLineDash([s * 0.2, s * 0.15]);
      ctx.beginPath();
      ctx.moveTo(ax, ay);
      ctx.quadraticCurveTo((ax + bx) / 2, (ay + by) / 2 - lift, bx, by);
      ctx.stroke();
      ctx.setLineDash([]);
      this.ring(to, color, 0.38);
    }

    outline(record, color, width) {
      const ctx = this.ctx, s = this.tile;
      const span = record.kind === "core" ? 2 : 1;
      ctx.strokeStyle = color;
      ctx.lineWidth = width;
      ctx.strokeRect(record.x * s + 1, record.y * s + 1, span * s - 2, span * s - 2);
    }
  }

  function diamond(ctx, cx, cy, r) {
    ctx.beginPath();
    ctx.moveTo(cx, cy - r);
    ctx.lineTo(cx + r, cy);
    ctx.lineTo(cx, cy + r);
    ctx.lineTo(cx - r, cy);
    ctx.closePath();
    ctx.fill();
  }

  function withAlpha(hex, alpha) {
    const n = parseInt(hex.slice(1), 16);
    return `rgba(${n >> 16},${(n >> 8) & 255},${n & 255},${alpha})`;
  }

  BoardView.TEAM_COLORS = TEAM_COLORS;
  BoardView.TEAM_LIGHT = TEAM_LIGHT;
  BoardView.TERRAIN_COLORS = TERRAIN_COLORS;
  BoardView.SHOT_COLORS = SHOT_COLORS;
  BoardView.OVERLAY_COLORS = OVERLAY_COLORS;
  return BoardView;
})();
