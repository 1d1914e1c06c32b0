// Events are kept as fixed-size records in one array for the whole match;
// the variable-size parts (transfer lists, output texts) and the larger
// snapshots (entities, team stats) live in side pools that records index.
// A round is a range of that array, encoded once when it is sealed.
#include "recorder.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include "../fault.hpp"
#include "replay_writer.hpp"

namespace tessar {
namespace {

// One stored event: its kind and up to eight values whose meaning depends on
// the kind (see Store::add and Store::visit, which must agree).
struct Record {
    EventKind kind;
    // Fields a kind does not use stay zero; a pool index or count is stored through as_field.
    std::array<int32_t, 8> v{};
};

// Pool indices travel in a record's signed fields.
int32_t as_field(size_t index) { return static_cast<int32_t>(static_cast<uint32_t>(index)); }
// Round-trips through uint32: index 3000000000 is stored as -1294967296 and read back unchanged;
// indices of 2^32 and above do not survive.
size_t as_index(int32_t field) { return static_cast<uint32_t>(field); }

// Merges several lambdas into one visitor, so turn_events can handle transfer spans, output views
// and plain events with different code.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

struct ReplayRecorder::Store {
    // In compact mode indicator lines and dots are not recorded, and unit outputs keep their
    // records but not their texts.
    bool compact = false;
    std::shared_ptr<SealedReplay> sealed;
    // Once this equals turn_starts.size() the current round is closed, and append faults until
    // new_turn opens another.
    size_t sealed_turns = 0;  // rounds already in `sealed`

    // The Turn fields of rounds [first_turn, last_turn).
    std::string encode_turns(size_t first_turn, size_t last_turn) const;

    // Records are never removed, so turn_events can still read rounds that were sealed.
    std::vector<Record> records;
    std::vector<size_t> turn_starts;  // first record of each round

    std::vector<EntityState> entity_states;
    std::vector<TeamStatsPair> team_stats;
    std::vector<Transfer> transfers;
    std::string texts;              // every unit output, back to back
    // Pushed for every output, compact or not, so a record's text number stays the index of its
    // end here; a compact text spans zero bytes and reads back empty.
    std::vector<size_t> text_ends;  // end of each text in texts

    std::pair<size_t, size_t> turn_range(size_t turn) const {
        // A round ends where the next begins, the last at the end of records; e.g. turn_starts {0,
        // 5, 9} with 12 records gives round 1 as [5, 9) and round 2 as [9, 12).
        const size_t last = turn + 1 < turn_starts.size() ? turn_starts[turn + 1] : records.size();
        return {turn_starts[turn], last};
    }

    void add(EntityState&& e) {
        records.push_back({EventKind::ENTITY_STATE, {as_field(entity_states.size())}});
        entity_states.push_back(e);
    }
    void add(EntityMoved&& e) {
        records.push_back({EventKind::ENTITY_MOVED, {e.id, e.position.x, e.position.y}});
    }
    void add(EntityRemoved&& e) { records.push_back({EventKind::ENTITY_REMOVED, {e.id}}); }
    // The record holds where the list starts in the transfers pool and how many entries it has;
    // the list itself is appended to the pool.
    void add(Transfers&& e) {
        records.push_back({EventKind::TRANSFERS,
                           {as_field(transfers.size()), as_field(e.transfers.size())}});
        transfers.insert(transfers.end(), e.transfers.begin(), e.transfers.end());
    }
    void add(HpChanged&& e) { records.push_back({EventKind::HP_CHANGED, {e.id, e.delta}}); }
    void add(TeamStatsPair&& e) {
        records.push_back({EventKind::TEAM_STATS, {as_field(team_stats.size())}});
        team_stats.push_back(e);
    }
    void add(ActionCooldownSet&& e) {
        records.push_back({EventKind::ACTION_COOLDOWN, {e.id, e.value}});
    }
    void add(MoveCooldownSet&& e) { records.push_back({EventKind::MOVE_COOLDOWN, {e.id, e.value}}); }
    void add(UnitOutput&& e) {
        records.push_back(
            {EventKind::UNIT_OUTPUT, {e.id, as_field(text_ends.size()), e.timed_out ? 1 : 0}});
        if (!compact) texts += e.text;
        text_ends.push_back(texts.size());
    }
    void add(IndicatorLine&& e) {
        if (compact) return;
        records.push_back({EventKind::INDICATOR_LINE,
                           {e.id, e.pos_a.x, e.pos_a.y, e.pos_b.x, e.pos_b.y, e.r, e.g, e.b}});
    }
    void add(IndicatorDot&& e) {
        if (compact) return;
        records.push_back({EventKind::INDICATOR_DOT, {e.id, e.pos.x, e.pos.y, e.r, e.g, e.b}});
    }
    void add(TurretShot&& e) {
        records.push_back({EventKind::TURRET_SHOT, {e.from.x, e.from.y, e.to.x, e.to.y}});
    }
    void add(Fired&& e) { records.push_back({EventKind::FIRED, {e.id, e.target.x, e.target.y}}); }
    void add(AmmoConverted&& e) {
        records.push_back({EventKind::AMMO_CONVERTED, {index(e.team), e.amount}});
    }
    void add(Healed&& e) { records.push_back({EventKind::HEALED, {e.id, e.target.x, e.target.y}}); }
    void add(Built&& e) { records.push_back({EventKind::BUILT, {e.id, e.target.x, e.target.y}}); }

    // Hands the stored event to sink in its cheapest form: the event value
    // itself, or a view into the pools for transfer lists and output texts.
    template <typename Sink>
    void visit(const Record& r, Sink&& sink) const {
        // Each case rebuilds exactly the fields its add overload stored, in the same order of v.
        const auto& v = r.v;
        switch (r.kind) {
        case EventKind::ENTITY_STATE: return sink(entity_states[as_index(v[0])]);
        case EventKind::ENTITY_MOVED: return sink(EntityMoved{v[0], {v[1], v[2]}});
        case EventKind::ENTITY_REMOVED: return sink(EntityRemoved{v[0]});
        case EventKind::TRANSFERS:
            // The span points into the transfers pool and is valid only until that pool grows, so
            // sinks must use or copy it at once.
            return sink(std::span<const Transfer>(transfers.data() + as_index(v[0]), as_index(v[1])));
        case EventKind::HP_CHANGED: return sink(HpChanged{v[0], v[1]});
        case EventKind::TEAM_STATS: return sink(team_stats[as_index(v[0])]);
        case EventKind::ACTION_COOLDOWN: return sink(ActionCooldownSet{v[0], v[1]});
        case EventKind::MOVE_COOLDOWN: return sink(MoveCooldownSet{v[0], v[1]});
        case EventKind::UNIT_OUTPUT: {
            const size_t text = as_index(v[1]);
            // Text n runs from the end of text n−1, or from 0 for the first, to text_ends[n]; e.g.
            // texts "hiyo" with ends {2, 4} gives text 1 as "yo".
            const size_t begin = text == 0 ? 0 : text_ends[text - 1];
            const std::string_view all{texts};
            return sink(UnitOutputView{v[0], all.substr(begin, text_ends[text] - begin), v[2] != 0});
        }
        case EventKind::INDICATOR_LINE:
            return sink(IndicatorLine{v[0], {v[1], v[2]}, {v[3], v[4]}, v[5], v[6], v[7]});
        case EventKind::INDICATOR_DOT:
            return sink(IndicatorDot{v[0], {v[1], v[2]}, v[3], v[4], v[5]});
        case EventKind::TURRET_SHOT: return sink(TurretShot{{v[0], v[1]}, {v[2], v[3]}});
        case EventKind::FIRED: return sink(Fired{v[0], {v[1], v[2]}});
        case EventKind::AMMO_CONVERTED:
            return sink(AmmoConverted{static_cast<Team>(v[0]), v[1]});
        case EventKind::HEALED: return sink(Healed{v[0], {v[1], v[2]}});
        case EventKind::BUILT: return sink(Built{v[0], {v[1], v[2]}});
        }
    }
};

ReplayRecorder::ReplayRecorder(const LoadedMap& start, bool compact)
    : store_(std::make_unique<Store>()) {
    std::string map;
    // The map is encoded once here and becomes the start of the sealed replay; rounds are added to
    // it as they are sealed.
    ReplayWriter(map).add_map(start);
    store_->sealed = std::make_shared<SealedReplay>(std::move(map));
    store_->compact = compact;
}

ReplayRecorder::~ReplayRecorder() = default;
ReplayRecorder::ReplayRecorder(ReplayRecorder&&) noexcept = default;
ReplayRecorder& ReplayRecorder::operator=(ReplayRecorder&&) noexcept = default;

// Sealing first closes the previous round, so each round is added to the sealed replay once and
// only when complete; the new round starts at the current record count.
void ReplayRecorder::new_turn() {
    seal();
    store_->turn_starts.push_back(store_->records.size());
}

void ReplayRecorder::append(Event event) {
    if (store_->turn_starts.empty()) fault("append called before new_turn");
    if (store_->sealed_turns == store_->turn_starts.size()) fault("append to a sealed round");
    // The variant is dispatched to the Store::add overload for its alternative.
    std::visit([this](auto&& e) { store_->add(std::move(e)); }, std::move(event));
}

size_t ReplayRecorder::turn_count() const { return store_->turn_starts.size(); }

// Rebuilds a recorded round as owned Event values, sealed or not, throwing out_of_range for a
// round never started.
std::vector<Event> ReplayRecorder::turn_events(size_t turn) const {
    if (turn >= turn_count())
        throw std::out_of_range("turn " + std::to_string(turn) + " was not recorded");
    const auto [first, last] = store_->turn_range(turn);
    std::vector<Event> events;
    events.reserve(last - first);
    // Transfer spans and output views become owning Transfers and UnitOutput values; every other
    // kind is already an Event alternative and is copied in.
    const auto to_event = Overloaded{
        [&](std::span<const Transfer> t) {
            events.emplace_back(Transfers{std::vector<Transfer>(t.begin(), t.end())});
        },
        [&](const UnitOutputView& u) {
            events.emplace_back(UnitOutput{u.id, std::string(u.text), u.timed_out});
        },
        [&](const auto& e) { events.emplace_back(e); },
    };
    for (size_t i = first; i < last; ++i) store_->visit(store_->records[i], to_event);
    return events;
}

std::string ReplayRecorder::Store::encode_turns(size_t first_turn, size_t last_turn) const {
    const Store& store = *this;
    std::string buffer;
    ReplayWriter replay{buffer};
    for (size_t turn = first_turn; turn < last_turn; ++turn) {
        const auto [first, last] = store.turn_range(turn);
        // Each round becomes one Turn whose events follow record order.
        replay.add_turn([&](EventWriter& events) {
            for (size_t i = first; i < last; ++i)
                store.visit(store.records[i], [&](const auto& e) { events.add(e); });
        });
    }
    return buffer;
}

// Encodes every round not yet in the sealed replay, the open one included, and adds them to it;
// afterwards appends fault until new_turn.
void ReplayRecorder::seal() {
    Store& store = *store_;
    const size_t recorded = store.turn_starts.size();
    // Nothing new since the last seal: no rounds are added, so repeated calls change nothing.
    if (store.sealed_turns == recorded) return;
    store.sealed->add_rounds(store.encode_turns(store.sealed_turns, recorded), recorded - store.sealed_turns);
    store.sealed_turns = recorded;
}

// The caller shares ownership, so the sealed replay stays alive as long as the pointer is held.
std::shared_ptr<const SealedReplay> ReplayRecorder::sealed() const { return store_->sealed; }

// Builds the whole replay without sealing: rounds past sealed_turns are encoded on the fly and
// handed to the sealed replay's encode with the result, leaving the recorder unchanged; e.g. with
// 10 rounds and 9 sealed, only round 9 is encoded here.
std::string ReplayRecorder::encode(std::optional<Team> winner, std::string_view win_condition,
                                   const std::optional<std::string>& resign_message) const {
    const Store& store = *store_;
    return store.sealed->encode({winner, std::string(win_condition), resign_message},
                                store.encode_turns(store.sealed_turns, store.turn_starts.size()));
}

void ReplayRecorder::write(const std::string& path, std::optional<Team> winner,
                           std::string_view win_condition,
                           const std::optional<std::string>& resign_message) const {
    write_replay_file(path, encode(winner, win_condition, resign_message));
}

}  // namespace tessar
