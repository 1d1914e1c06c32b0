// Plain-text descriptions of tiles and entities for the tooltip and the
// selection panel.
"use strict";

const Describe = (() => {
  const KIND_NAMES = {
    builder_bot: "Builder bot", conveyor: "Conveyor", splitter: "Splitter", harvester: "Harvester",
    barrier: "Barrier", core: "Core", gunner: "Gunner", sentinel: "Sentinel", launcher: "Launcher",
  };
  const FACING_KINDS = new Set(["conveyor", "splitter", "gunner", "sentinel"]);

  function entity(record) {
    const parts = [
      `${KIND_NAMES[record.kind] || record.kind} #${record.id}`,
      `team ${Rules.TEAMS[record.team] || record.team}`,
      `hp ${record.hp}/${record.maxHp}`,
    ];
    if (FACING_KINDS.has(record.kind)) parts.push(`facing ${Rules.DIRECTIONS[record.direction] || record.direction}`);
    if (Rules.ITEM_CARRIERS.has(record.kind)) {
      parts.push(record.item === null ? "empty" : record.item ? `holding titanium #${record.item}` : "holding titanium");
    }
    return parts.join(", ");
  }

  function tile(board, x, y) {
    const lines = [`(${x}, ${y}) ${Rules.TERRAIN[board.terrain[y * board.width + x]] || "unknown"}`];
    const building = board.buildingOn(x, y);
    const bot = board.botOn(x, y);
    if (building) lines.push(entity(building));
    if (bot) lines.push(entity(bot));
    return lines.join("\n");
  }

  return { entity, tile, KIND_NAMES };
})();
