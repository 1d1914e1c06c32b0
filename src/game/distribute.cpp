// The end-of-round distribution pass: every ready building may hand one item
// to one accepting neighbour, chosen through a priority queue of candidate
// hand-overs so that full lines shift as a whole and shared links take turns.
//
// The working maps are flat arrays over the tiles rather than hash and
// ordered maps. `incoming` is laid out column by column (x, then y), so a
// linear walk over it visits the sinks in position order, which fixes the
// order of the random draws.
#include "distribute.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../fault.hpp"
#include "../game.hpp"
#include "candidate_heap.hpp"

namespace tessar {
namespace {

// A link that is its source's only output and its sink's only input.
constexpr int32_t kDedicatedLinkBase = 2147483647;

// Feeders that also receive (conveyors, splitters) pass on the item they
// hold; a feeder that cannot receive (a harvester) makes a new one; a
// receiver that cannot feed (a core) counts what it takes in.
bool carries_items(const Entity& e) { return e.kind_info().feeder && e.kind_info().receiver; }
bool collects_items(const Entity& e) { return e.kind_info().receiver && !e.kind_info().feeder; }

bool is_ready(const Entity& e) {
    if (!e.kind_info().feeder) return false;
    return carries_items(e) ? e.stored != kNone : e.production_cooldown == 0;
}

// The tiles whose buildings output onto one sink, in the order the survey
// found them. Outputs are edge neighbours, so each source is stored as the
// index into kCardinals of the step from the sink to it: two bits apiece.
class Sources {
public:
    int count() const { return count_; }
    Pos at(Pos sink, int i) const { return neighbour(sink, kCardinals[(steps_ >> (2 * i)) & 3]); }
    void add(int cardinal) {
        steps_ |= static_cast<uint8_t>(cardinal << (2 * count_));
        ++count_;
    }

private:
    uint8_t count_ = 0;
    uint8_t steps_ = 0;
};

// Which of the four edge steps leads from `from` to `to`; -1 for none.
int cardinal_step(Pos from, Pos to) {
    for (int i = 0; i < 4; ++i)
        if (neighbour(from, kCardinals[i]) == to) return i;
    return -1;
}

// What the survey learnt about one tile. The entity table does not change
// during the pass, so the building found there stays valid to the end.
struct TileState {
    Entity* building = nullptr;
    bool idle = false;
    uint8_t out_degree = 0;
};

class Pass {
public:
    explicit Pass(Game& game)
        : game_(game),
          map_(game.game_map),
          width_(map_.width()),
          height_(map_.height()),
          tiles_(static_cast<size_t>(width_) * static_cast<size_t>(height_)),
          incoming_(tiles_.size()) {}

    void run() {
        survey();
        push_first_candidates();
        hand_over_all();
        credit();
        remember();
        record();
    }

private:
    size_t tile_index(Pos p) const { return static_cast<size_t>(p.y) * width_ + p.x; }
    // Column by column: the order of positions (x, then y).
    size_t key_index(Pos p) const { return static_cast<size_t>(p.x) * height_ + p.y; }

    bool is_idle(Pos p) const { return tiles_[tile_index(p)].idle; }
    const Sources& incoming(Pos sink) const { return incoming_[key_index(sink)]; }

    // The building the survey found on the tile at p; `missing` followed by
    // p when there is none. Positions off the board fault as tile lookups do.
    Entity& building_at(Pos p, const char* missing) {
        if (!map_.in_bounds(p)) (void)map_.tile(p);
        Entity* e = tiles_[tile_index(p)].building;
        if (!e) fault(missing + to_text(p));
        return *e;
    }

    void survey() {
        size_t ready_count = 0;
        size_t link_count = 0;
        for (int32_t y = 0; y < height_; ++y) {
            for (int32_t x = 0; x < width_; ++x) {
                const EntityId id = map_.at(x, y).building;
                if (id == kNone) continue;
                Entity* e = game_.entities.get_mut(id);
                if (!e) fault("tile building id missing entity " + std::to_string(id));
                const Pos here{x, y};
                TileState& state = tiles_[tile_index(here)];
                state.building = e;
                if (is_ready(*e)) {
                    ++ready_count;
                } else {
                    state.idle = true;
                }
                for (Pos q : outputs(*e)) {
                    if (!map_.in_bounds(q) || map_.at(q.x, q.y).building == kNone) continue;
                    const int step = cardinal_step(q, here);
                    // Only a record whose position disagrees with its tile
                    // can output anywhere but next to that tile.
                    if (step < 0)
                        fault("building " + std::to_string(id) + " on " + to_text(here) +
                              " stands at " + to_text(e->pos));
                    incoming_[key_index(q)].add(step);
                    ++state.out_degree;
                }
                link_count += state.out_degree;
            }
        }
        // Every link is pushed at most once: a sink accepts only while empty,
        // and a sink that was empty at the start never hands out in this pass.
        candidates_.reserve(link_count);
        moves_.reserve(ready_count);
    }

    double priority(Pos source, Pos sink) {
        int32_t base = 0;
        if (tiles_[tile_index(source)].out_degree == 1 && incoming(sink).count() == 1) {
            base = kDedicatedLinkBase;
        } else if (const auto last = game_.edge_last_used.last_used(Link{source, sink})) {
            // The more recently a link moved an item, the lower it ranks.
            base = -*last;
        }
        return static_cast<double>(base) + game_.rng.next_unit_float();
    }

    // The random draw happens here, once per push, so the order of pushes
    // fixes the order of draws.
    void push(Pos source, Pos sink) { candidates_.push({priority(source, sink), source, sink}); }

    void push_first_candidates() {
        for (int32_t x = 0; x < width_; ++x) {
            for (int32_t y = 0; y < height_; ++y) {
                const Pos sink{x, y};
                const Sources& sources = incoming(sink);
                if (sources.count() == 0) continue;
                const Entity& taker = building_at(sink, "incoming sink missing building at ");
                for (int i = 0; i < sources.count(); ++i) {
                    const Pos source = sources.at(sink, i);
                    const Entity& giver =
                        building_at(source, "incoming source missing building at ");
                    if (is_ready(giver) && accepts_from(taker, source)) push(source, sink);
                }
            }
        }
    }

    void hand_over_all() {
        while (!candidates_.empty()) {
            const Candidate c = candidates_.pop();
            if (is_idle(c.source)) continue;
            Entity& giver = building_at(c.source, "edge source missing building at ");
            Entity& taker = building_at(c.sink, "edge sink missing building at ");
            if (!is_ready(giver) || !accepts_from(taker, c.source)) continue;

            const EntityId item = carries_items(giver) ? giver.stored : game_.next_id();
            receive_resource(taker, item);
            consume_feed(giver);
            moves_.push_back({c.source, c.sink, item});
            tiles_[tile_index(c.source)].idle = true;
            push_upstream(c.source, giver);
        }
    }

    // The source has just emptied: whoever feeds it may now move up.
    void push_upstream(Pos emptied, const Entity& emptied_building) {
        const Sources& sources = incoming(emptied);
        for (int i = 0; i < sources.count(); ++i) {
            const Pos upstream = sources.at(emptied, i);
            if (is_idle(upstream)) continue;
            const Entity& feeder = building_at(upstream, "upstream source missing building at ");
            if (is_ready(feeder) && accepts_from(emptied_building, upstream))
                push(upstream, emptied);
        }
    }

    void credit() {
        for (auto& [id, e] : game_.entities) {
            if (!collects_items(e) || e.received == 0) continue;
            const int32_t value = kItemValue * static_cast<int32_t>(e.received);
            TeamState& team = game_.team(e.team);
            team.titanium += value;
            team.titanium_collected += value;
            e.received = 0;
        }
    }

    void remember() {
        for (const Transfer& m : moves_) game_.edge_last_used.record(Link{m.from, m.to}, game_.round);
    }

    void record() {
        if (!moves_.empty()) game_.recorder.append(Transfers{std::move(moves_)});
    }

    Game& game_;
    const GameMap& map_;
    const int32_t width_;
    const int32_t height_;
    std::vector<TileState> tiles_;   // by tile_index
    std::vector<Sources> incoming_;  // by key_index
    CandidateHeap candidates_;
    std::vector<Transfer> moves_;
};

}  // namespace

void distribute(Game& game) { Pass(game).run(); }

}  // namespace tessar
