"""A scripted busy match for the replay viewer's tests: it writes a replay
with every kind of event and knows, by construction, the board after every
round it keeps. It follows the replay's event order, not the game's rules:
prices, income and damage are only roughly the game's."""

from __future__ import annotations

import random

from tessar_tools.schema import map_pb2, replay_pb2

MAX_HP = {"builder_bot": 40, "conveyor": 20, "splitter": 20, "harvester": 30, "barrier": 30,
          "core": 500, "gunner": 25, "sentinel": 40, "launcher": 30}
UNIT_KINDS = {"builder_bot", "core", "gunner", "sentinel", "launcher"}
CARRIERS = {"conveyor", "splitter"}
STEP = {1: (0, -1), 2: (1, -1), 3: (1, 0), 4: (1, 1), 5: (0, 1), 6: (-1, 1), 7: (-1, 0), 8: (-1, -1)}
CARDINAL = (1, 3, 5, 7)
WALL, ORE = 1, 2
# The entity fields the page's viewerState reports and the tests compare.
SHOWN_FIELDS = ("id", "team", "kind", "x", "y", "hp", "maxHp", "direction", "item")


def pos(x, y):
    return map_pb2.Pos(x=x, y=y)


class BusyMatch:
    """Plays `play(rounds, keep)` rounds into `replay`; `expected[r]` is the
    board after round r (0: as loaded) for every kept r, in SHOWN_FIELDS, and
    `happenings[r]` lists that round's shots, fired shots, heals, throws and
    outputs."""

    def __init__(self, map_message: map_pb2.Map, seed: int):
        self.rng = random.Random(seed)
        self.terrain = [list(row.tiles) for row in map_message.rows]
        self.height, self.width = len(self.terrain), len(self.terrain[0])
        self.replay = replay_pb2.Replay(win_condition="timeout")
        self.replay.map.CopyFrom(map_message)
        self.entities: dict[int, dict] = {}
        self.order: list[int] = []
        self.building_at: dict[tuple, int] = {}
        self.bot_at: dict[tuple, int] = {}
        self.teams = [{"titanium": 500, "collected": 0, "ammo": 0} for _ in range(2)]
        for index, core in enumerate(map_message.cores):
            self.replay.map.cores[index].id = index + 1
            self._add({"id": index + 1, "team": core.team, "kind": "core", "x": core.position.x,
                       "y": core.position.y, "direction": 0})
        self.last_id = len(map_message.cores)
        self.expected: dict[int, dict] = {0: self.snapshot()}
        self.happenings: dict[int, dict] = {}

    # -- board bookkeeping
    def tiles_of(self, e):
        size = 2 if e["kind"] == "core" else 1
        return [(e["x"] + dx, e["y"] + dy) for dy in range(size) for dx in range(size)]

    def _add(self, e):
        e.setdefault("hp", MAX_HP[e["kind"]])
        e["maxHp"] = MAX_HP[e["kind"]]
        e.setdefault("item", None)
        self.entities[e["id"]] = e
        if e["kind"] in UNIT_KINDS:
            self.order.append(e["id"])
        slots = self.bot_at if e["kind"] == "builder_bot" else self.building_at
        for tile in self.tiles_of(e):
            slots[tile] = e["id"]

    def _remove(self, e, events):
        del self.entities[e["id"]]
        if e["id"] in self.order:
            self.order.remove(e["id"])
        slots = self.bot_at if e["kind"] == "builder_bot" else self.building_at
        for tile in self.tiles_of(e):
            if slots.get(tile) == e["id"]:
                del slots[tile]
        events.add(entity_removed=replay_pb2.EntityRemoved(id=e["id"]))

    def on_board(self, x, y):
        return 0 <= x < self.width and 0 <= y < self.height

    def passable(self, x, y):
        if not self.on_board(x, y) or self.terrain[y][x] == WALL or (x, y) in self.bot_at:
            return False
        building = self.building_at.get((x, y))
        return building is None or self.entities[building]["kind"] in CARRIERS

    def snapshot(self):
        units = [0, 0]
        for e in self.entities.values():
            if e["kind"] in UNIT_KINDS:
                units[e["team"]] += 1
        return {
            "entities": [{k: e[k] for k in SHOWN_FIELDS} for _, e in sorted(self.entities.items())],
            "teams": [dict(t, units=units[i]) for i, t in enumerate(self.teams)],
        }

    def entity_message(self, e):
        message = replay_pb2.Entity(id=e["id"], team=e["team"], position=pos(e["x"], e["y"]),
                                    hp=e["hp"], max_hp=e["maxHp"])
        details = getattr(message, e["kind"])
        if e["kind"] in CARRIERS:
            details.direction, details.holding = e["direction"], int(e["item"] is not None)
        elif e["kind"] in ("gunner", "sentinel"):
            details.direction = e["direction"]
        elif e["kind"] == "harvester":
            details.reserved_2 = 1
        details.SetInParent()
        return message

    # -- actions
    def damage(self, target, amount, events):
        target["hp"] -= amount
        events.add(hp_changed=replay_pb2.HpChanged(id=target["id"], delta=-amount))
        if target["hp"] <= 0:
            self._remove(target, events)

    def target_on(self, x, y):
        """What a shot at (x, y) hits: a bot before the building under it;
        cores are spared so the match never ends early."""
        found = self.entities.get(self.bot_at.get((x, y)) or self.building_at.get((x, y)))
        return None if found is None or (found["kind"] == "core" and found["hp"] < 100) else found

    def turn(self, e, events, happened):
        act = self.rng.random()
        x, y = e["x"], e["y"]
        if e["kind"] == "core" and act < 0.35:
            ring = [(x + dx, y + dy) for dx in range(-1, 3) for dy in range(-1, 3)
                    if not (0 <= dx <= 1 and 0 <= dy <= 1) and self.passable(x + dx, y + dy)]
            bots = sum(1 for o in self.entities.values() if o["kind"] == "builder_bot" and o["team"] == e["team"])
            if ring and bots < 20 and self.teams[e["team"]]["titanium"] >= 30:
                bx, by = self.rng.choice(ring)
                self.last_id += 1
                self._add({"id": self.last_id, "team": e["team"], "kind": "builder_bot", "x": bx, "y": by, "direction": 0})
                self.teams[e["team"]]["titanium"] -= 30
                events.add(entity_state=replay_pb2.EntityState(entity=self.entity_message(self.entities[self.last_id])))
                events.add(action_cooldown=replay_pb2.ActionCooldownSet(id=e["id"], value=1))
        elif e["kind"] == "core" and act < 0.5 and self.teams[e["team"]]["titanium"] >= 10:
            self.teams[e["team"]]["titanium"] -= 10
            self.teams[e["team"]]["ammo"] += 10
            events.add(ammo_converted=replay_pb2.AmmoConverted(team=e["team"], amount=10))
        elif e["kind"] == "builder_bot":
            self.bot_turn(e, act, events, happened)
        elif e["kind"] in ("gunner", "sentinel") and act < 0.15:
            self.shoot(e, events, happened)
        elif e["kind"] == "gunner" and act < 0.2:
            e["direction"] = self.rng.choice([d for d in STEP if d != e["direction"]])
            events.add(entity_state=replay_pb2.EntityState(entity=self.entity_message(e)))
            events.add(action_cooldown=replay_pb2.ActionCooldownSet(id=e["id"], value=1))
        elif e["kind"] == "launcher" and act < 0.4:
            self.launch(e, events, happened)

    def bot_turn(self, e, act, events, happened):
        d = self.rng.choice(CARDINAL)
        tx, ty = e["x"] + STEP[d][0], e["y"] + STEP[d][1]
        if act < 0.45 and self.passable(tx, ty):
            del self.bot_at[(e["x"], e["y"])]
            e["x"], e["y"] = tx, ty
            self.bot_at[(tx, ty)] = e["id"]
            events.add(entity_moved=replay_pb2.EntityMoved(id=e["id"], position=pos(tx, ty)))
            events.add(move_cooldown=replay_pb2.MoveCooldownSet(id=e["id"], value=1))
        elif (act < 0.75 and self.on_board(tx, ty) and self.terrain[ty][tx] != WALL
              and (tx, ty) not in self.building_at and self.teams[e["team"]]["titanium"] >= 3):
            if self.terrain[ty][tx] == ORE:
                kind = "harvester"
            else:
                kind = self.rng.choice(["conveyor"] * 5 + ["splitter", "barrier", "gunner", "sentinel", "launcher"])
            if kind not in CARRIERS and (tx, ty) in self.bot_at:
                return
            self.last_id += 1
            facings = {"conveyor": CARDINAL, "splitter": CARDINAL, "gunner": tuple(STEP), "sentinel": tuple(STEP)}
            direction = self.rng.choice(facings.get(kind, (0,)))
            if kind in CARRIERS and self.rng.random() < 0.7:  # most lines lead home
                home = self.entities[e["team"] + 1]
                direction = min(CARDINAL, key=lambda d: abs(tx + STEP[d][0] - home["x"] - 0.5)
                                + abs(ty + STEP[d][1] - home["y"] - 0.5))
            self._add({"id": self.last_id, "team": e["team"], "kind": kind, "x": tx, "y": ty,
                       "direction": direction})
            self.teams[e["team"]]["titanium"] -= 3
            events.add(action_cooldown=replay_pb2.ActionCooldownSet(id=e["id"], value=1))
            events.add(built=replay_pb2.Built(id=e["id"], target=pos(tx, ty)))
            events.add(entity_state=replay_pb2.EntityState(entity=self.entity_message(self.entities[self.last_id])))
        elif act < 0.8 and (target := self.entities.get(self.building_at.get((tx, ty)))) and target["kind"] != "core":
            happened["fired"].append(((e["x"], e["y"]), (tx, ty)))
            events.add(fired=replay_pb2.Fired(id=e["id"], target=pos(tx, ty)))
            self.damage(target, 2, events)
        elif act < 0.85 and (target := self.entities.get(self.building_at.get((tx, ty)))) and target["team"] == e["team"]:
            happened["heals"].append(((e["x"], e["y"]), (tx, ty)))
            events.add(healed=replay_pb2.Healed(id=e["id"], target=pos(tx, ty)))
            healing = min(4, target["maxHp"] - target["hp"])
            if healing > 0:
                target["hp"] += healing
                events.add(hp_changed=replay_pb2.HpChanged(id=target["id"], delta=healing))
        elif act < 0.86:
            self._remove(e, events)
        elif act < 0.9:
            events.add(indicator_dot=replay_pb2.IndicatorDot(id=e["id"], pos=pos(tx, ty), r=255, g=64))
            events.add(indicator_line=replay_pb2.IndicatorLine(id=e["id"], pos_a=pos(e["x"], e["y"]),
                                                               pos_b=pos(tx, ty), b=255))

    def shoot(self, e, events, happened):
        cost = 4 if e["kind"] == "gunner" else 10
        reach = 3 if e["kind"] == "gunner" else 5
        dx, dy = STEP[e["direction"]]
        k = self.rng.randint(1, reach)
        tx, ty = e["x"] + k * dx, e["y"] + k * dy
        if not self.on_board(tx, ty):
            return
        self.teams[e["team"]]["ammo"] = max(0, self.teams[e["team"]]["ammo"] - cost)
        happened["shots"].append(((e["x"], e["y"]), (tx, ty)))
        shot = replay_pb2.Event(turret_shot=replay_pb2.TurretShot(**{"from": pos(e["x"], e["y"]), "to": pos(tx, ty)}))
        if e["kind"] == "sentinel":  # a sentinel's shot is recorded before its damage
            events.append(shot)
        if (target := self.target_on(tx, ty)) is not None:
            self.damage(target, 7 if e["kind"] == "gunner" else 18, events)
        if e["kind"] == "gunner":
            events.append(shot)
        events.add(action_cooldown=replay_pb2.ActionCooldownSet(id=e["id"], value=1))

    def launch(self, e, events, happened):
        near = [self.bot_at[(e["x"] + dx, e["y"] + dy)] for dx, dy in STEP.values() if (e["x"] + dx, e["y"] + dy) in self.bot_at]
        if not near:
            return
        bot = self.entities[near[0]]
        spots = [(e["x"] + i, e["y"] + j) for i in range(-5, 6) for j in range(-5, 6)
                 if 4 <= i * i + j * j <= 26 and self.passable(e["x"] + i, e["y"] + j)]
        if not spots:
            return
        tx, ty = self.rng.choice(spots)
        happened["throws"].append(((bot["x"], bot["y"]), (tx, ty)))
        del self.bot_at[(bot["x"], bot["y"])]
        bot["x"], bot["y"] = tx, ty
        self.bot_at[(tx, ty)] = bot["id"]
        events.add(entity_moved=replay_pb2.EntityMoved(id=bot["id"], position=pos(tx, ty)))
        events.add(action_cooldown=replay_pb2.ActionCooldownSet(id=e["id"], value=1))

    def distribute(self, events):
        """Moves every held item one tile on and lets ready harvesters hand out
        new ones; sinks are carriers that were empty when the pass began."""
        empty = {i for i, e in self.entities.items() if e["kind"] in CARRIERS and e["item"] is None}
        holding = {i for i, e in self.entities.items() if e["kind"] in CARRIERS and e["item"] is not None}
        moves = []

        def hand_over(source, tx, ty, item):
            sink = self.entities.get(self.building_at.get((tx, ty)))
            if sink is None or not (sink["kind"] == "core" or sink["id"] in empty):
                return False
            if sink["kind"] == "core":
                self.teams[sink["team"]]["titanium"] += 10
                self.teams[sink["team"]]["collected"] += 10
            else:
                sink["item"] = item
                empty.discard(sink["id"])
            moves.append(replay_pb2.Transfer(**{"from": pos(source["x"], source["y"]), "to": pos(tx, ty)}, resource_id=item))
            return True

        for e in sorted(self.entities.values(), key=lambda e: e["id"]):
            if e["id"] in holding:
                d = e["direction"]
                outs = [d] if e["kind"] == "conveyor" else self.rng.sample([d, (d + 1) % 8 + 1, (d + 5) % 8 + 1], 3)
                for out in outs:
                    if hand_over(e, e["x"] + STEP[out][0], e["y"] + STEP[out][1], e["item"]):
                        e["item"] = None
                        break
            elif e["kind"] == "harvester" and e.setdefault("cooldown", 0) <= 0:
                for out in CARDINAL:
                    if hand_over(e, e["x"] + STEP[out][0], e["y"] + STEP[out][1], self.last_id + 1):
                        self.last_id += 1
                        e["cooldown"] = 4
                        break
            if e["kind"] == "harvester" and e["cooldown"] > 0:
                e["cooldown"] -= 1
        if moves:
            events.add(transfers=replay_pb2.Transfers(transfers=moves))

    def play(self, rounds: int, keep=()):
        for round_index in range(rounds):
            events = self.replay.turns.add().events
            happened = {"shots": [], "fired": [], "heals": [], "throws": [], "outputs": {}}
            for unit in list(self.order):
                e = self.entities.get(unit)
                if e is None:
                    continue
                self.turn(e, events, happened)
                if unit in self.entities:
                    text = "" if self.rng.random() < 0.2 else f"{e['kind']} {unit} at {e['x']},{e['y']} in round {round_index}\n"
                    timed_out = self.rng.random() < 0.02
                    events.add(unit_output=replay_pb2.UnitOutput(id=unit, text=text, timed_out=timed_out))
                    happened["outputs"][unit] = (text, timed_out)
            self.distribute(events)
            for team in self.teams:  # generous, to keep both sides building
                team["titanium"] += 30 if round_index % 4 == 3 else 20
            stats = [replay_pb2.TeamStats(titanium=t["titanium"], titanium_collected=t["collected"],
                                          titanium_collected_again=t["collected"], ammo=t["ammo"],
                                          stores=[round_index, 4294967295] + [0] * 14) for t in self.teams]
            events.add(team_stats=replay_pb2.TeamStatsPair(a=stats[0], b=stats[1]))
            if round_index + 1 in keep:
                self.expected[round_index + 1] = self.snapshot()
                self.happenings[round_index + 1] = happened
        return self.replay
