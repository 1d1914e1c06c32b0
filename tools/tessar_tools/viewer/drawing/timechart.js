// Time per round per team: the sum of the team's units' turn times, from the
// match log, with a cursor at the shown position and the slowest turns named.
"use strict";

const TimeChart = (() => {
  class TimeChart {
    constructor(canvas, log, roundCount, teamOf) {
      this.canvas = canvas;
      this.roundCount = roundCount;
      this.sums = [0, 1].map(() => new Float64Array(roundCount + 1));
      const slowest = [];
      for (const [round, times] of log.times) {
        if (round > roundCount) continue;
        for (const [unit, micros] of times) {
          const team = teamOf.get(unit);
          if (team === 0 || team === 1) this.sums[team][round] += micros;
          slowest.push({ round, unit, team: team === 0 ? "A" : team === 1 ? "B" : "?", micros });
        }
      }
      slowest.sort((a, b) => b.micros - a.micros || a.round - b.round);
      this.slowest = slowest.slice(0, 5);
      this.max = 1;
      for (const sums of this.sums) for (const v of sums) if (v > this.max) this.max = v;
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

    draw(position) {
      const ctx = this.canvas.getContext("2d");
      ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
      ctx.fillStyle = "#1d2026";
      ctx.fillRect(0, 0, this.width, this.height);
      const last = Math.max(1, this.roundCount);
      const step = Math.max(1, Math.floor(this.roundCount / Math.max(1, this.width)));
      this.sums.forEach((sums, team) => {
        ctx.strokeStyle = BoardView.TEAM_COLORS[team];
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        for (let r = 1; r <= this.roundCount; r += step) {
          // The tallest round within each pixel, so a spike is never skipped.
          let v = 0;
          for (let k = r; k < r + step && k <= this.roundCount; k++) v = Math.max(v, sums[k]);
          const x = (r / last) * this.width, y = this.height - 2 - (v / this.max) * (this.height - 16);
          if (r === 1) ctx.moveTo(x, y); else ctx.lineTo(x, y);
        }
        ctx.stroke();
      });
      ctx.fillStyle = "#aab";
      ctx.font = "11px sans-serif";
      ctx.fillText(`Turn time per round, sum per team (max ${formatMicros(this.max)})`, 4, 11);
      ctx.fillStyle = "rgba(255,255,255,0.7)";
      ctx.fillRect(Math.round((position / last) * this.width), 0, 1, this.height);
    }

    positionAt(cssX) {
      return Math.round((cssX / this.width) * this.roundCount);
    }
  }

  function formatMicros(us) {
    return us >= 1000 ? `${(us / 1000).toFixed(1)} ms` : `${Math.round(us)} \u00b5s`;
  }

  TimeChart.formatMicros = formatMicros;
  return TimeChart;
})();
