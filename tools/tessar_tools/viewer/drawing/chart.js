// The teams' figures over the whole match, one small panel per figure,
// with a cursor at the shown position.
"use strict";

const Chart = (() => {
  const LABELS = { titanium: "Stored titanium", collected: "Collected titanium", ammo: "Ammunition", units: "Units" };
  const PANEL_GAP = 6;

  class Chart {
    constructor(canvas, timeline) {
      this.canvas = canvas;
      this.timeline = timeline;
      this.layer = document.createElement("canvas");
    }

    resize(cssWidth, cssHeight) {
      this.ratio = window.devicePixelRatio || 1;
      this.width = cssWidth;
      this.height = cssHeight;
      for (const c of [this.canvas, this.layer]) {
        c.width = Math.max(1, Math.round(cssWidth * this.ratio));
        c.height = Math.max(1, Math.round(cssHeight * this.ratio));
      }
      this.canvas.style.width = cssWidth + "px";
      this.canvas.style.height = cssHeight + "px";
      this.paintSeries();
    }

    // The lines change only with the size, so they are painted once.
    paintSeries() {
      const ctx = this.layer.getContext("2d");
      ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
      ctx.clearRect(0, 0, this.width, this.height);
      const figures = Timeline.FIGURES;
      const panelHeight = (this.height - PANEL_GAP * (figures.length - 1)) / figures.length;
      const last = Math.max(1, this.timeline.roundCount);
      ctx.font = "11px sans-serif";
      figures.forEach((figure, index) => {
        const top = index * (panelHeight + PANEL_GAP);
        const series = this.timeline.series[figure];
        let max = 1;
        for (const values of series) for (const v of values) if (v > max) max = v;
        ctx.fillStyle = "#1d2026";
        ctx.fillRect(0, top, this.width, panelHeight);
        series.forEach((values, team) => {
          ctx.strokeStyle = BoardView.TEAM_COLORS[team];
          ctx.lineWidth = 1.5;
          ctx.beginPath();
          // One point per horizontal pixel is enough for a line this small.
          const step = Math.max(1, Math.floor(values.length / this.width));
          const point = (r) => [(r / last) * this.width, top + panelHeight - 2 - (Math.max(0, values[r]) / max) * (panelHeight - 16)];
          ctx.moveTo(...point(0));
          for (let r = step; r < values.length; r += step) ctx.lineTo(...point(r));
          ctx.lineTo(...point(values.length - 1));
          ctx.stroke();
        });
        ctx.fillStyle = "#aab";
        ctx.fillText(LABELS[figure] + "  (max " + max + ")", 4, top + 11);
      });
    }

    draw(position) {
      const ctx = this.canvas.getContext("2d");
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
      ctx.drawImage(this.layer, 0, 0);
      const x = (position / Math.max(1, this.timeline.roundCount)) * this.width * this.ratio;
      ctx.fillStyle = "rgba(255,255,255,0.7)";
      ctx.fillRect(Math.round(x), 0, Math.max(1, this.ratio), this.canvas.height);
    }

    // The position under a point given in the canvas's CSS pixels.
    positionAt(cssX) {
      return Math.round((cssX / this.width) * this.timeline.roundCount);
    }
  }

  return Chart;
})();
