// What the units printed, kept apart from the rest of the replay: the page
// carries it deflated in blocks of consecutive rounds and inflates a block
// only when a text in it is shown, so a replay of heavy printers opens as
// fast as a quiet one. The index, read at once, gives every text's length,
// so which units printed in which rounds is known without inflating. At
// most MAX_BLOCKS blocks stay inflated; the first SHOWN_LINES lines of every
// text seen stay for the unit log.
"use strict";

const Texts = (() => {
  const MAX_BLOCKS = 32;
  const utf8 = new TextDecoder("utf-8");
  const SHOWN_LINES = 40;

  // The first SHOWN_LINES lines of a text, and a note of what follows.
  function shorten(text) {
    let cut = -1;
    for (let i = 0, lines = 0; i < text.length; i++) {
      if (text.charCodeAt(i) === 10 && ++lines === SHOWN_LINES) { cut = i; break; }
    }
    if (cut < 0 || cut === text.length - 1) return text;
    return `${text.slice(0, cut)}\n\u2026 ${text.length - cut - 1} more characters (show the round to read them all)`;
  }

  class Texts {
    // index: { blocks: [[first, end), ...] (0-based rounds), lengths: [[n, ...] per round] }
    // in UTF-8 bytes; blocks: base64 of each block's deflated texts, one
    // after the other in round and event order.
    constructor(index, blocks, onLoad) {
      this.lengths = index.lengths || [];
      this.blockOf = new Int32Array(this.lengths.length).fill(-1);
      (index.blocks || []).forEach(([first, end], b) => { for (let r = first; r < end; r++) this.blockOf[r] = b; });
      this.firstRound = (index.blocks || []).map(([first]) => first);
      this.encoded = blocks;
      this.loaded = new Map();   // block -> per-round text lists, least recently used first
      this.pending = new Set();
      this.short = new Map();    // "round:ordinal" -> shortened text
      this.pinned = -1;
      this.onLoad = onLoad;
    }

    static fromPage(indexId, dataId, onLoad) {
      const indexText = document.getElementById(indexId).textContent.trim();
      const dataText = document.getElementById(dataId).textContent.trim();
      return new Texts(indexText ? JSON.parse(indexText) : {}, dataText ? dataText.split(",") : [], onLoad);
    }

    // Length of the text of the ordinal-th output of 0-based round r.
    length(r, ordinal) {
      const lengths = this.lengths[r];
      return lengths && ordinal < lengths.length ? lengths[ordinal] : 0;
    }

    // The text, "" when empty, or null while its block is being inflated.
    get(r, ordinal) {
      if (!this.length(r, ordinal)) return "";
      this.pinned = this.blockOf[r];  // the block of the text on show is never evicted
      return this.read(r, ordinal);
    }

    read(r, ordinal) {
      const block = this.blockOf[r];
      const texts = this.loaded.get(block);
      if (texts) {
        this.loaded.delete(block);
        this.loaded.set(block, texts);
        const start = texts.starts[r - this.firstRound[block]] + this.offsetIn(r, ordinal);
        return utf8.decode(texts.bytes.subarray(start, start + this.length(r, ordinal)));
      }
      this.load(block);
      return null;
    }

    // The text cut to its first lines, "" when empty, null while inflating.
    shortened(r, ordinal) {
      if (!this.length(r, ordinal)) return "";
      const known = this.short.get(`${r}:${ordinal}`);
      if (known !== undefined) return known;
      const text = this.read(r, ordinal);
      if (text === null) return null;
      const cut = shorten(text);
      this.short.set(`${r}:${ordinal}`, cut);
      return cut;
    }

    offsetIn(r, ordinal) {
      let at = 0;
      const lengths = this.lengths[r];
      for (let o = 0; o < ordinal; o++) at += lengths[o];
      return at;
    }

    get idle() {
      return this.pending.size === 0;
    }

    async load(block) {
      if (block < 0 || this.loaded.has(block) || this.pending.has(block)) return;
      this.pending.add(block);
      try {
        const stream = new Blob([Wire.base64ToBytes(this.encoded[block])]).stream().pipeThrough(new DecompressionStream("deflate"));
        const bytes = new Uint8Array(await new Response(stream).arrayBuffer());
        // Where each round's texts start in the block.
        const [first, end] = [this.firstRound[block], block + 1 < this.firstRound.length ? this.firstRound[block + 1] : this.lengths.length];
        const starts = new Float64Array(Math.max(0, end - first));
        for (let r = first, at = 0; r < end; r++) {
          starts[r - first] = at;
          for (const n of this.lengths[r] || []) at += n;
        }
        this.loaded.set(block, { bytes, starts });
        // Lists need only the first lines: keep them for every text of the
        // block, so the block itself may go.
        for (let r = first; r < end; r++) {
          (this.lengths[r] || []).forEach((n, ordinal) => { if (n) this.shortened(r, ordinal); });
        }
        if (this.loaded.size > MAX_BLOCKS) {
          const victim = [...this.loaded.keys()].find((b) => b !== this.pinned);
          this.loaded.delete(victim);
        }
      } finally {
        this.pending.delete(block);
      }
      if (this.onLoad) this.onLoad();
    }

    // Starts inflating every block that holds one of these 0-based rounds.
    want(rounds) {
      for (const r of rounds) if (r >= 0 && r < this.blockOf.length) this.load(this.blockOf[r]);
    }
  }

  Texts.shorten = shorten;
  return Texts;
})();
