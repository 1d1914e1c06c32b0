// The selected entity's hit points over the whole match, as steps from the
// round it appeared to the round it was destroyed, with a cursor at the
// shown position.
"use strict";

const HpChart = (() => {
  class HpChart {
    constructor(canvas) {
      this.canvas = canvas;
    }

    resize(cssWidth, cssHeight) {
      this.ratio = window.devicePixelRatio || 1;
      this.width = cssWidth;
      this.height = cssHeight;
      this.canvas.width = Math.max(1, Math.round(cssWidth * this.ratio));
      this.canvas.height = Math.max(1, Math.round(cssHeight * this.ratio));
      this.canvas.style.width = cssWidth + "px";
      this.canvas.style.height = cssHeight + "px";
    }

    draw(unit, roundCount, position) {
      const ctx = this.canvas.getContext("2d");
      ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
      ctx.fillStyle = "#1d2026";
      ctx.fillRect(0, 0, this.width, this.height);
      if (!unit) return;
      const last = Math.max(1, roundCount);
      const max = Math.max(1, unit.maxHp, ...unit.hp.map((h) => h.hp));
      const x = (r) => (r / last) * this.width;
      const y = (hp) => this.height - 3 - (Math.max(0, hp) / max) * (this.height - 16);
      const end = unit.death ? unit.death.position : roundCount;
      ctx.strokeStyle = BoardView.TEAM_COLORS[unit.team] || "#aaa";
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.moveTo(x(unit.born), y(unit.hp[0].hp));
      for (let i = 1; i < unit.hp.length; i++) {
        ctx.lineTo(x(unit.hp[i].position), y(unit.hp[i - 1].hp));
        ctx.lineTo(x(unit.hp[i].position), y(unit.hp[i].hp));
      }
      ctx.lineTo(x(end), y(unit.hp[unit.hp.length - 1].hp));
      ctx.stroke();
      if (unit.death) {
        ctx.fillStyle = BoardView.OVERLAY_COLORS.death;
        ctx.fillRect(x(end) - 1, 0, 2, this.height);
      }
      ctx.fillStyle = "#aab";
      ctx.font = "11px sans-serif";
      ctx.fillText(`Hit points (max ${unit.maxHp})`, 4, 11);
      ctx.fillStyle = "rgba(255,255,255,0.7)";
      ctx.fillRect(Math.round(x(position)), 0, 1, this.height);
    }

    // The hit points at a position, or null when it was not on the board.
    static at(unit, position) {
      if (!unit || position < unit.born || (unit.death && position >= unit.death.position)) return null;
      let hp = unit.hp[0].hp;
      for (const h of unit.hp) if (h.position <= position) hp = h.hp;
      return hp;
    }
  }

  return HpChart;
})();
