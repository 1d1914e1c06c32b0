/*
 * Tests ReplayRecorder end to end: the per-round store behind new_turn, append and turn_events,
 * compact mode, the sealed view read from other threads, the protobuf bytes that encode produces,
 * and writing to a file. A small protozero-based decoder splits any message into ordered fields,
 * so tests can check tag order, zero-value presence and nested messages without generated classes.
 * Helpers record one event in a one-round replay of a 2x2 map and cut out that event's body. Other
 * helpers build reference replays of N identical rounds to compare byte for byte against sealed
 * reads. The Replay fields tested are 1 map, 3 turns, 4 winner, 5 resign message and 6 win
 * condition.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <protozero/pbf_reader.hpp>

#include "entity.hpp"
#include "fault.hpp"
#include "replay/recorder.hpp"

using namespace tessar;

namespace {

// ------------------------------------------------------- a small decoder

// One field of a message: its number and either its varint or its bytes.
struct Field {
    // Field number as read from the wire key.
    uint32_t tag;
    bool is_varint;
    // Meaningful only when is_varint is set; bytes then stays empty.
    uint64_t varint;
    // Points into the message passed to fields_of, so it is valid only as long as that buffer
    // lives.
    std::string_view bytes;
};

std::vector<Field> fields_of(std::string_view message) {
    // The reader walks the caller's buffer in place without copying it.
    protozero::pbf_reader reader{message.data(), message.size()};
    std::vector<Field> fields;
    // Every field is kept in wire order, repeats included, so callers can check both order and
    // count.
    while (reader.next()) {
        Field f{reader.tag(), false, 0, {}};
        if (reader.wire_type() == protozero::pbf_wire_type::varint) {
            f.is_varint = true;
            f.varint = reader.get_uint64();
        } else if (reader.wire_type() == protozero::pbf_wire_type::length_delimited) {
            // Strings, packed scalars and nested messages all arrive here as a view into the
            // buffer.
            const auto view = reader.get_view();
            f.bytes = {view.data(), view.size()};
        } else {
            // No fixed-width fields are expected in a replay, so meeting one fails the test.
            ADD_FAILURE() << "unexpected wire type on field " << f.tag;
            // The value is skipped so that the walk can go on to the next field.
            reader.skip();
        }
        // Pushed even after a skip, so tags_of still lists the odd field.
        fields.push_back(f);
    }
    return fields;
}

// Only the field numbers, in order; used to pin down which fields exist and in what sequence.
std::vector<uint32_t> tags_of(std::string_view message) {
    std::vector<uint32_t> tags;
    for (const Field& f : fields_of(message)) tags.push_back(f.tag);
    return tags;
}

// Every length-delimited field under tag, in order; strings and packed scalars come back here too,
// since their wire type is the same as that of nested messages.
std::vector<std::string_view> messages(std::string_view message, uint32_t tag) {
    std::vector<std::string_view> found;
    for (const Field& f : fields_of(message))
        if (f.tag == tag && !f.is_varint) found.push_back(f.bytes);
    return found;
}

// The one nested message under tag; fails the test when it is not exactly one.
std::string_view message(std::string_view parent, uint32_t tag) {
    const auto found = messages(parent, tag);
    EXPECT_EQ(found.size(), 1u) << "field " << tag;
    // An empty view after the recorded failure lets the test go on instead of crashing.
    return found.empty() ? std::string_view{} : found.front();
}

// The last varint under tag wins, and nullopt means the field was never written, which is how the
// tests see that a zero value was left out.
std::optional<int32_t> int32_field(std::string_view message, uint32_t tag) {
    std::optional<int32_t> value;
    for (const Field& f : fields_of(message))
        if (f.tag == tag && f.is_varint) value = static_cast<int32_t>(f.varint);
    return value;
}

// Builds a raw byte string from listed values for exact comparisons; each value is cut to one
// char.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string s;
    for (unsigned v : values) s.push_back(static_cast<char>(v));
    return s;
}

// --------------------------------------------------------------- fixtures

LoadedMap tiny_map() {
    // A 2x2 board of empty tiles with one team A core at (0, 0).
    LoadedMap map;
    map.tiles = {{Environment::EMPTY, Environment::EMPTY}, {Environment::EMPTY, Environment::EMPTY}};
    map.cores = {{{0, 0}, Team::A}};
    return map;
}

// The Event messages of the replay's only turn.
std::vector<std::string_view> only_turn_events(const std::string& replay) {
    // Turns are field 3 of the Replay, and each Turn keeps its Events under field 1.
    const auto turns = messages(replay, 3);
    EXPECT_EQ(turns.size(), 1u);
    return turns.empty() ? std::vector<std::string_view>{} : messages(turns.front(), 1);
}

// The kind's message inside an Event, checking the Event holds only it.
std::string_view event_body(std::string_view event, EventKind kind) {
    // An Event must hold one field numbered by its EventKind, so a stray extra field fails here.
    EXPECT_EQ(tags_of(event), std::vector<uint32_t>{static_cast<uint32_t>(kind)});
    return message(event, static_cast<uint32_t>(kind));
}

std::string encode_one(const Event& event) {
    // A full recorder, not compact, with one open round, encoded with a fixed outcome that the
    // body checks ignore.
    ReplayRecorder recorder{tiny_map(), false};
    recorder.new_turn();
    recorder.append(event);
    return recorder.encode(Team::A, "core_destroyed", std::nullopt);
}

// The kind's message of a single recorded event.
std::string body_of(const Event& event) {
    const std::string replay = encode_one(event);
    const auto events = only_turn_events(replay);
    EXPECT_EQ(events.size(), 1u);
    // Copied into a string because the view points into replay, which ends with this call.
    return events.empty() ? std::string{} : std::string(event_body(events.front(), kind_of(event)));
}

std::string pos_text(Pos p) { return "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")"; }

// A readable form of an event, for comparing what came back out of the store.
std::string describe(const Event& event) {
    // Events are compared through this text rather than by equality. Each branch prints every
    // field of its kind, so any lost or changed field shows up as a different string.
    std::ostringstream out;
    // The kind number leads, so events of different kinds never describe alike.
    out << static_cast<int>(kind_of(event)) << ":";
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, EntityState>) {
                const Entity& n = e.entity;
                out << n.id << " " << index(n.kind) << " " << index(n.team) << " " << pos_text(n.pos)
                    << " " << n.hp << "/" << n.max_hp << " " << n.action_cooldown << " "
                    << n.move_cooldown << " " << n.production_cooldown << " "
                    << index(n.direction) << " " << n.stored;
            } else if constexpr (std::is_same_v<T, EntityMoved>) {
                out << e.id << pos_text(e.position);
            } else if constexpr (std::is_same_v<T, EntityRemoved>) {
                out << e.id;
            } else if constexpr (std::is_same_v<T, Transfers>) {
                for (const Transfer& t : e.transfers)
                    out << pos_text(t.from) << pos_text(t.to) << t.resource_id << ";";
            } else if constexpr (std::is_same_v<T, HpChanged>) {
                out << e.id << " " << e.delta;
            } else if constexpr (std::is_same_v<T, TeamStatsPair>) {
                // Team a is printed before b, so swapped teams describe differently.
                for (const TeamStats* s : {&e.a, &e.b}) {
                    out << s->titanium << " " << s->titanium_collected << " " << s->ammo << " [";
                    for (uint32_t w : s->stores) out << w << ",";
                    out << "] ";
                }
            } else if constexpr (std::is_same_v<T, ActionCooldownSet> ||
                                 std::is_same_v<T, MoveCooldownSet>) {
                out << e.id << " " << e.value;
            } else if constexpr (std::is_same_v<T, UnitOutput>) {
                out << e.id << " '" << e.text << "' " << e.timed_out;
            } else if constexpr (std::is_same_v<T, IndicatorLine>) {
                out << e.id << pos_text(e.pos_a) << pos_text(e.pos_b) << e.r << " " << e.g << " " << e.b;
            } else if constexpr (std::is_same_v<T, IndicatorDot>) {
                out << e.id << pos_text(e.pos) << e.r << " " << e.g << " " << e.b;
            } else if constexpr (std::is_same_v<T, TurretShot>) {
                out << pos_text(e.from) << pos_text(e.to);
            } else if constexpr (std::is_same_v<T, AmmoConverted>) {
                out << index(e.team) << " " << e.amount;
            } else {  // Fired, Healed, Built
                // The remaining kinds all carry an id and a target position.
                out << e.id << pos_text(e.target);
            }
        },
        event);
    return out.str();
}

std::vector<std::string> describe_all(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(describe(e));
    return out;
}

Entity conveyor_holding(EntityId item) {
    // A team B conveyor facing east at (3, 4); stored holds the id of the item it carries.
    Entity e = make_entity(12, EntityType::CONVEYOR, Team::B, {3, 4}, Direction::EAST);
    e.stored = item;
    return e;
}

TeamStatsPair sample_stats() {
    TeamStatsPair pair;
    // The stores start zeroed by {}, then one word is set to the largest uint32 so the packed
    // encoding must carry the full 32-bit range.
    pair.a = {500, 30, {}, 4};
    pair.a.stores[5] = 4294967295u;
    // Team b is all zeros, to show what an empty team encodes to.
    pair.b = {0, 0, {}, 0};
    return pair;
}

// One event of every kind, in kind order.
std::vector<Event> one_of_each() {
    // The order must follow the EventKind numbers 1 to 16, because EveryKindInItsOwnEventField
    // indexes by it. The values also reach edge cases: a negative coordinate, a negative hp delta,
    // item 0 in a transfer and colours outside 0 to 255.
    return {
        EntityState{conveyor_holding(77)},
        EntityMoved{5, {2, -1}},
        EntityRemoved{9},
        Transfers{{{{1, 1}, {1, 2}, 40}, {{0, 0}, {0, 1}, 0}}},
        HpChanged{3, -7},
        sample_stats(),
        ActionCooldownSet{4, 2},
        MoveCooldownSet{4, 1},
        UnitOutput{4, "hello\n", true},
        IndicatorLine{4, {0, 0}, {5, 6}, 300, -1, 0},
        IndicatorDot{4, {-5, 1000}, 999, -1, 0},
        TurretShot{{1, 1}, {4, 4}},
        Fired{6, {2, 3}},
        AmmoConverted{Team::B, 12},
        Healed{6, {2, 2}},
        Built{6, {3, 3}},
    };
}

}  // namespace

// ------------------------------------------------------------ event store

TEST(RecorderStore, AppendBeforeNewTurnFaults) {
    // new_turn is never called, so no round is open.
    ReplayRecorder recorder{tiny_map(), false};
    try {
        recorder.append(EntityRemoved{1});
        FAIL() << "append without an open round was accepted";
    } catch (const Fault& f) {
        EXPECT_STREQ(f.what(), "append called before new_turn");
    }
    // The failed append must not have opened a round either.
    EXPECT_EQ(recorder.turn_count(), 0u);
}

TEST(RecorderStore, RoundsGiveBackWhatWasAppended) {
    ReplayRecorder recorder{tiny_map(), false};
    const std::vector<Event> first = one_of_each();
    // An empty output text, an empty transfer list and stats, to show that empty payloads survive
    // the store.
    const std::vector<Event> third{UnitOutput{2, "", false}, Transfers{{}}, sample_stats()};

    recorder.new_turn();
    for (const Event& e : first) recorder.append(e);
    recorder.new_turn();  // a round with no events
    recorder.new_turn();
    for (const Event& e : third) recorder.append(e);

    ASSERT_EQ(recorder.turn_count(), 3u);
    EXPECT_EQ(describe_all(recorder.turn_events(0)), describe_all(first));
    // The empty round still counts as a turn and yields an empty list.
    EXPECT_TRUE(recorder.turn_events(1).empty());
    EXPECT_EQ(describe_all(recorder.turn_events(2)), describe_all(third));
    // An index past the last round throws rather than returning an empty round.
    EXPECT_THROW(recorder.turn_events(3), std::out_of_range);
}

TEST(RecorderStore, CompactDropsIndicatorsAndBlanksOutput) {
    // Indicators and outputs are interleaved, so the test also shows that the kept outputs stay in
    // their order.
    const std::vector<Event> round{
        IndicatorLine{4, {0, 0}, {1, 1}, 1, 2, 3},
        UnitOutput{4, "debug text", true},
        IndicatorDot{4, {1, 1}, 1, 2, 3},
        UnitOutput{5, "more", false},
    };
    ReplayRecorder full{tiny_map(), false};
    // true selects compact mode.
    ReplayRecorder compact{tiny_map(), true};
    for (ReplayRecorder* r : {&full, &compact}) {
        r->new_turn();
        for (const Event& e : round) r->append(e);
    }
    EXPECT_EQ(describe_all(full.turn_events(0)), describe_all(round));
    // Compact mode keeps each UnitOutput with its id and timed_out flag but with empty text, and
    // it drops both indicator kinds.
    EXPECT_EQ(describe_all(compact.turn_events(0)),
              describe_all({UnitOutput{4, "", true}, UnitOutput{5, "", false}}));
}

// ----------------------------------------------------- sealed rounds

namespace {

// The replay of the first `rounds` rounds of a match whose every round holds `round`.
std::string replay_of(size_t rounds, const std::vector<Event>& round, const ReplayOutcome& outcome) {
    // A fresh recorder on each call, so each reference replay is built apart from the recorder
    // under test.
    ReplayRecorder recorder{tiny_map(), false};
    // With rounds = 0 no turn is opened, and only the map and the outcome are encoded.
    for (size_t r = 0; r < rounds; ++r) {
        recorder.new_turn();
        for (const Event& e : round) recorder.append(e);
    }
    return recorder.encode(outcome.winner, outcome.win_condition, outcome.resign_message);
}

}  // namespace

TEST(RecorderSeal, OpeningARoundSealsTheOnesBefore) {
    const std::vector<Event> round = one_of_each();
    const ReplayOutcome outcome{Team::A, "hard_time_limit", std::nullopt};
    ReplayRecorder recorder{tiny_map(), false};
    // Taken before any round exists and kept through the loop, so it follows the recorder rather
    // than holding a snapshot.
    const auto sealed = recorder.sealed();
    // With nothing recorded, the sealed view encodes the same bytes as a replay of zero rounds.
    EXPECT_EQ(sealed->encode(outcome), replay_of(0, round, outcome));
    for (size_t r = 0; r < 3; ++r) {
        recorder.new_turn();
        // After r + 1 calls to new_turn, r rounds are sealed, because opening a round closes the
        // one before it.
        EXPECT_EQ(sealed->round_count(), r);
        for (const Event& e : round) recorder.append(e);
        // The open round is not part of what is sealed.
        EXPECT_EQ(sealed->encode(outcome), replay_of(r, round, outcome));
        // The recorder's own encode includes the open round, so it is one round ahead of the
        // sealed view.
        EXPECT_EQ(recorder.encode(Team::A, "hard_time_limit", std::nullopt), replay_of(r + 1, round, outcome));
    }
    // seal closes the last round without opening another, bringing both encodings to three rounds.
    recorder.seal();
    EXPECT_EQ(sealed->encode(outcome), replay_of(3, round, outcome));
    EXPECT_EQ(recorder.encode(Team::A, "hard_time_limit", std::nullopt), replay_of(3, round, outcome));
    // Once everything is sealed, no open round remains for append.
    try {
        recorder.append(EntityRemoved{1});
        FAIL() << "append to a sealed round was accepted";
    } catch (const Fault& f) {
        EXPECT_STREQ(f.what(), "append to a sealed round");
    }
}

// Another thread reads while the match thread seals: every read is the
// whole replay of some number of rounds, never a torn one.
TEST(RecorderSeal, ReadersOnAnotherThreadSeeWholeRounds) {
    const std::vector<Event> round = one_of_each();
    const ReplayOutcome outcome{Team::B, "hard_time_limit", std::nullopt};
    // Enough rounds that the reader and the writer overlap many times.
    constexpr size_t kRounds = 200;
    std::vector<std::string> expected;
    // Every replay the reader may legally see, from 0 to kRounds rounds, is built up front so the
    // reader only compares.
    for (size_t r = 0; r <= kRounds; ++r) expected.push_back(replay_of(r, round, outcome));

    ReplayRecorder recorder{tiny_map(), false};
    const auto sealed = recorder.sealed();
    std::thread reader([&] {
        size_t seen = 0;
        // The reader ends only after it sees all the rounds, so the writer's final seal is what
        // lets it finish.
        while (seen < kRounds) {
            const std::string bytes = sealed->encode(outcome);
            size_t match = 0;
            while (match <= kRounds && expected[match] != bytes) ++match;
            // A failed ASSERT returns from this lambda only, so the thread still ends and the join
            // below returns.
            ASSERT_LE(match, kRounds) << "a torn replay after " << seen << " rounds";
            // Sealed reads must never go back to fewer rounds.
            ASSERT_GE(match, seen);
            seen = match;
        }
    });
    for (size_t r = 0; r < kRounds; ++r) {
        recorder.new_turn();
        for (const Event& e : round) recorder.append(e);
    }
    // Without this call the last round would stay open, the reader would never see kRounds, and
    // join would not return.
    recorder.seal();
    reader.join();
}

// ------------------------------------------------------------ the Replay

TEST(RecorderEncode, TinyReplayBytes) {
    LoadedMap map;
    // The second row holds no tiles while the first holds two.
    map.tiles = {{Environment::ORE_TITANIUM, Environment::WALL}, {}};
    map.cores = {{{0, 0}, Team::B}};
    // No round is ever opened, so the replay holds no turns.
    ReplayRecorder recorder{map, false};

    const std::string expected_map = bytes({
        0x08, 0x02,                          // width 2
        0x10, 0x02,                          // height 2
        0x1A, 0x04, 0x0A, 0x02, 0x02, 0x01,  // row 0, tiles packed
        0x1A, 0x00,                          // row 1, empty but present
        0x22, 0x06, 0x08, 0x01, 0x10, 0x01, 0x1A, 0x00,  // core id 1, team B, position (0, 0)
    });
    // The whole replay is the map as a nested field followed by the win condition text; the
    // missing winner leaves no field at all.
    const std::string expected = bytes({0x0A, 0x14}) + expected_map + bytes({0x32, 0x01}) + "x";
    EXPECT_EQ(recorder.encode(std::nullopt, "x", std::nullopt), expected);
}

TEST(RecorderEncode, FieldOrderAndResultPresence) {
    ReplayRecorder recorder{tiny_map(), false};
    recorder.new_turn();
    recorder.append(sample_stats());
    recorder.new_turn();  // an empty round is still a Turn

    struct Case {
        std::optional<Team> winner;
        std::optional<std::string> resign_message;
        std::vector<uint32_t> tags;
        std::optional<int32_t> winner_code;
    };
    // Field 5 appears exactly when a resign message is given and field 4 whenever there is a
    // winner, while the two turns always sit between the map and the result fields.
    const Case cases[] = {
        {Team::A, std::string("gg"), {1, 3, 3, 4, 5, 6}, 0},  // winner A written as an explicit 0
        {Team::B, std::nullopt, {1, 3, 3, 4, 6}, 1},
        {std::nullopt, std::nullopt, {1, 3, 3, 6}, std::nullopt},
        {Team::B, std::string(""), {1, 3, 3, 4, 5, 6}, 1},  // an empty text is still a text
    };
    for (const Case& c : cases) {
        // The same recorder is encoded four times, so encode must leave its state as it was.
        const std::string replay = recorder.encode(c.winner, "resigned", c.resign_message);
        EXPECT_EQ(tags_of(replay), c.tags);
        EXPECT_EQ(int32_field(replay, 4), c.winner_code);
        EXPECT_EQ(message(replay, 6), "resigned");
        if (c.resign_message) {
            EXPECT_EQ(message(replay, 5), *c.resign_message);
        }
        const auto turns = messages(replay, 3);
        ASSERT_EQ(turns.size(), 2u);
        // The first turn holds only its events field.
        EXPECT_EQ(tags_of(turns[0]), std::vector<uint32_t>{1});
        // The empty round is encoded as a Turn with no bytes at all.
        EXPECT_EQ(turns[1], "");
    }
}

TEST(RecorderEncode, MapCoresNumberedInMapOrder) {
    LoadedMap map;
    // Six rows of five tiles, so the width is 5 and the height 6, with the ore in row 2, column 3.
    map.tiles.assign(6, std::vector<Environment>(5, Environment::EMPTY));
    map.tiles[2][3] = Environment::ORE_TITANIUM;
    // B is listed first, so the numbering follows this list, not team or position.
    map.cores = {{{3, 4}, Team::B}, {{0, 0}, Team::A}};
    ReplayRecorder recorder{map, false};
    const std::string replay = recorder.encode(Team::A, "timeout", std::nullopt);
    const std::string_view m = message(replay, 1);

    EXPECT_EQ(int32_field(m, 1), 5);
    EXPECT_EQ(int32_field(m, 2), 6);
    const auto rows = messages(m, 3);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[2], bytes({0x0A, 0x05, 0, 0, 0, 2, 0}));  // packed, one field

    const auto cores = messages(m, 4);
    ASSERT_EQ(cores.size(), 2u);
    // Core ids start at 1 in list order.
    EXPECT_EQ(int32_field(cores[0], 1), 1);
    EXPECT_EQ(int32_field(cores[0], 2), 1);  // B
    EXPECT_EQ(message(cores[0], 3), bytes({0x08, 0x03, 0x10, 0x04}));
    EXPECT_EQ(int32_field(cores[1], 1), 2);
    EXPECT_EQ(int32_field(cores[1], 2), std::nullopt);  // A is 0, not written
    EXPECT_EQ(tags_of(cores[1]), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(message(cores[1], 3), "");  // position (0, 0) present, empty
}

TEST(RecorderEncode, EveryKindInItsOwnEventField) {
    ReplayRecorder recorder{tiny_map(), false};
    recorder.new_turn();
    for (const Event& e : one_of_each()) recorder.append(e);
    const std::string replay = recorder.encode(Team::A, "core_destroyed", std::nullopt);
    const auto events = only_turn_events(replay);
    // All sixteen kinds arrive, in the order they were appended.
    ASSERT_EQ(events.size(), 16u);
    // Event i holds one field numbered i, matching the order of one_of_each.
    for (uint32_t kind = 1; kind <= 16; ++kind)
        EXPECT_EQ(tags_of(events[kind - 1]), std::vector<uint32_t>{kind});
}

TEST(RecorderEncode, EventMessages) {
    struct Case {
        const char* name;
        Event event;
        std::string body;
    };
    // Each case names the rule its bytes show: zero scalars are left out, while nested positions
    // and a whole message whose fields are all zero are still present.
    const Case cases[] = {
        {"negative delta takes ten bytes", HpChanged{5, -7},
         bytes({0x08, 0x05, 0x10, 0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"healing delta", HpChanged{5, 4}, bytes({0x08, 0x05, 0x10, 0x04})},
        {"move to (0, 0) keeps the position", EntityMoved{7, {0, 0}},
         bytes({0x08, 0x07, 0x12, 0x00})},
        {"removed", EntityRemoved{300}, bytes({0x08, 0xAC, 0x02})},
        {"zero cooldown leaves the value out", ActionCooldownSet{4, 0}, bytes({0x08, 0x04})},
        {"move cooldown", MoveCooldownSet{4, 1}, bytes({0x08, 0x04, 0x10, 0x01})},
        {"output with text", UnitOutput{4, "hi", false},
         bytes({0x08, 0x04, 0x12, 0x02}) + "hi"},
        {"timed out without text", UnitOutput{4, "", true}, bytes({0x08, 0x04, 0x20, 0x01})},
        {"line keeps odd colours", IndicatorLine{4, {1, 2}, {0, 0}, 300, 0, 7},
         bytes({0x08, 0x04, 0x12, 0x04, 0x08, 0x01, 0x10, 0x02, 0x1A, 0x00, 0x20, 0xAC, 0x02,
                0x30, 0x07})},
        {"dot", IndicatorDot{4, {2, 0}, 0, 255, 1},
         bytes({0x08, 0x04, 0x12, 0x02, 0x08, 0x02, 0x20, 0xFF, 0x01, 0x28, 0x01})},
        {"turret shot", TurretShot{{1, 1}, {0, 3}},
         bytes({0x0A, 0x04, 0x08, 0x01, 0x10, 0x01, 0x12, 0x02, 0x10, 0x03})},
        {"fired", Fired{6, {2, 3}}, bytes({0x08, 0x06, 0x12, 0x04, 0x08, 0x02, 0x10, 0x03})},
        {"healed", Healed{6, {0, 1}}, bytes({0x08, 0x06, 0x12, 0x02, 0x10, 0x01})},
        {"built", Built{6, {1, 0}}, bytes({0x08, 0x06, 0x12, 0x02, 0x08, 0x01})},
        {"ammo of team A", AmmoConverted{Team::A, 3}, bytes({0x10, 0x03})},
        {"ammo of team B", AmmoConverted{Team::B, 3}, bytes({0x08, 0x01, 0x10, 0x03})},
        {"transfer of item 0 still names it", Transfers{{{{0, 0}, {1, 0}, 0}}},
         bytes({0x0A, 0x08, 0x0A, 0x00, 0x12, 0x02, 0x08, 0x01, 0x18, 0x00})},
        {"empty removal still present", EntityRemoved{0}, ""},
    };
    // Whole bodies are compared byte for byte, so field order counts as well.
    for (const Case& c : cases) EXPECT_EQ(body_of(c.event), c.body) << c.name;
}

TEST(RecorderEncode, TeamStats) {
    const std::string body = body_of(sample_stats());
    // A TeamStats body holds team a under field 1 and team b under field 2.
    EXPECT_EQ(tags_of(body), (std::vector<uint32_t>{1, 2}));

    const std::string_view a = message(body, 1);
    // Only nonzero scalars and the packed stores appear for team a.
    EXPECT_EQ(tags_of(a), (std::vector<uint32_t>{1, 3, 4, 6, 7}));
    EXPECT_EQ(int32_field(a, 1), 500);
    EXPECT_EQ(int32_field(a, 3), 30);
    EXPECT_EQ(int32_field(a, 4), 30);
    EXPECT_EQ(int32_field(a, 7), 4);

    const std::string_view packed = message(a, 6);
    std::vector<uint32_t> words;
    // decode_varint moves at past each word, so the loop reads the packed words one at a time.
    for (const char* at = packed.data(); at != packed.data() + packed.size();)
        words.push_back(static_cast<uint32_t>(protozero::decode_varint(&at, packed.data() + packed.size())));
    // All sixteen store words are written, zeros included, with only index 5 set.
    std::vector<uint32_t> expected(16, 0);
    expected[5] = 4294967295u;
    EXPECT_EQ(words, expected);

    // A team with nothing still has its sixteen (zero) store words.
    const std::string_view b = message(body, 2);
    EXPECT_EQ(tags_of(b), std::vector<uint32_t>{6});
    // Sixteen zero varints take one zero byte each.
    EXPECT_EQ(message(b, 6), std::string(16, '\0'));
}

TEST(RecorderEncode, EntityKindsAndDetails) {
    // Builds the shared base entity, id 9 of team B at (2, 5), then lets a per-case lambda adjust
    // it; auto&& lets each case pass a lambda of its own type.
    auto with = [](EntityType kind, Direction facing, auto&& adjust) {
        Entity e = make_entity(9, kind, Team::B, {2, 5}, facing);
        adjust(e);
        return e;
    };
    auto as_is = [](Entity&) {};
    struct Case {
        const char* name;
        Entity entity;
        uint32_t details_tag;
        std::string details;
    };
    // Each kind writes its extra state in its own details field, and zero values are left out, so
    // some details are empty.
    const Case cases[] = {
        {"builder bot", with(EntityType::BUILDER_BOT, Direction::CENTRE,
                             [](Entity& e) { e.action_cooldown = 2; e.move_cooldown = 1; }),
         10, bytes({0x08, 0x02, 0x10, 0x01})},
        {"idle builder bot", with(EntityType::BUILDER_BOT, Direction::CENTRE, as_is), 10, ""},
        {"conveyor east holding", with(EntityType::CONVEYOR, Direction::EAST,
                                       [](Entity& e) { e.stored = 55; }),
         11, bytes({0x08, 0x03, 0x10, 0x01})},
        {"empty conveyor north", with(EntityType::CONVEYOR, Direction::NORTH, as_is), 11,
         bytes({0x08, 0x01})},
        {"splitter west holding", with(EntityType::SPLITTER, Direction::WEST,
                                       [](Entity& e) { e.stored = 1; }),
         12, bytes({0x08, 0x07, 0x10, 0x01})},
        {"harvester cooling down", with(EntityType::HARVESTER, Direction::CENTRE,
                                        [](Entity& e) { e.production_cooldown = 3; }),
         15, bytes({0x08, 0x03, 0x10, 0x01})},
        {"ready harvester", with(EntityType::HARVESTER, Direction::CENTRE, as_is), 15,
         bytes({0x10, 0x01})},
        {"barrier", with(EntityType::BARRIER, Direction::CENTRE, as_is), 18, ""},
        {"core", with(EntityType::CORE, Direction::CENTRE,
                      [](Entity& e) { e.action_cooldown = 1; e.move_cooldown = 3; }),
         20, bytes({0x08, 0x01})},
        {"gunner northwest", with(EntityType::GUNNER, Direction::NORTHWEST, as_is), 21,
         bytes({0x08, 0x08})},
        {"gunner southeast", with(EntityType::GUNNER, Direction::SOUTHEAST, as_is), 21,
         bytes({0x08, 0x04})},
        {"sentinel south", with(EntityType::SENTINEL, Direction::SOUTH, as_is), 22,
         bytes({0x08, 0x05})},
        {"sentinel southwest", with(EntityType::SENTINEL, Direction::SOUTHWEST, as_is), 22,
         bytes({0x08, 0x06})},
        {"sentinel northeast", with(EntityType::SENTINEL, Direction::NORTHEAST, as_is), 22,
         bytes({0x08, 0x02})},
        {"launcher", with(EntityType::LAUNCHER, Direction::CENTRE,
                          [](Entity& e) { e.action_cooldown = 1; }),
         24, ""},
    };
    for (const Case& c : cases) {
        const std::string state = body_of(EntityState{c.entity});
        const std::string_view entity = message(state, 1);
        // Id, team, position, hp and max hp come first, then the one details field of the kind.
        EXPECT_EQ(tags_of(entity), (std::vector<uint32_t>{1, 2, 3, 4, 5, c.details_tag})) << c.name;
        EXPECT_EQ(int32_field(entity, 1), 9) << c.name;
        // Team B is written as 1.
        EXPECT_EQ(int32_field(entity, 2), 1) << c.name;
        EXPECT_EQ(message(entity, 3), bytes({0x08, 0x02, 0x10, 0x05})) << c.name;
        // make_entity gives full health, so hp and max hp both equal max_hp of the kind.
        EXPECT_EQ(int32_field(entity, 4), max_hp(c.entity.kind)) << c.name;
        EXPECT_EQ(int32_field(entity, 5), max_hp(c.entity.kind)) << c.name;
        EXPECT_EQ(message(entity, c.details_tag), c.details) << c.name;
    }
}

TEST(RecorderEncode, EntityAtOriginOfTeamAKeepsItsPosition) {
    // Team A, the origin and hp 0 are all zero values; the expected message shows which of them
    // are still written.
    Entity e = make_entity(1, EntityType::CORE, Team::A, {0, 0});
    e.hp = 0;
    const std::string state = body_of(EntityState{e});
    const std::string_view entity = message(state, 1);
    EXPECT_EQ(entity, bytes({0x08, 0x01, 0x1A, 0x00, 0x28, 0xF4, 0x03, 0xA2, 0x01, 0x00}));
}

// ------------------------------------------------------------- the file

TEST(RecorderWrite, WritesTheEncodedReplay) {
    ReplayRecorder recorder{tiny_map(), false};
    recorder.new_turn();
    recorder.append(UnitOutput{1, "out", false});
    // TempDir is used as a prefix, so the file lands inside the test's temporary directory.
    const std::string path = ::testing::TempDir() + "recorder_test.replay26";
    {
        std::ofstream old{path, std::ios::binary};
        old << std::string(10000, 'z');  // replaced, not overwritten in place
    }
    recorder.write(path, Team::B, "core_destroyed", std::nullopt);
    std::ifstream in{path, std::ios::binary};
    const std::string written{std::istreambuf_iterator<char>(in), {}};
    // The file must hold exactly the encoded bytes, with nothing left of the longer old content.
    EXPECT_EQ(written, recorder.encode(Team::B, "core_destroyed", std::nullopt));
    // Removed so that later runs start without the file.
    std::remove(path.c_str());
}

TEST(RecorderWrite, FailureCarriesTheSystemText) {
    ReplayRecorder recorder{tiny_map(), false};
    struct Case {
        std::string path;
        int error;
    };
    // A path under a missing directory fails with ENOENT, and the temporary directory itself,
    // being a directory, fails with EISDIR.
    const Case cases[] = {
        {::testing::TempDir() + "no-such-directory/x/replay.replay26", ENOENT},
        {::testing::TempDir(), EISDIR},
    };
    for (const Case& c : cases) {
        try {
            recorder.write(c.path, std::nullopt, "timeout", std::nullopt);
            ADD_FAILURE() << "writing " << c.path << " succeeded";
        } catch (const ReplayWriteError& e) {
            // The error text must be the system's message for that errno and nothing more.
            EXPECT_STREQ(e.what(), std::strerror(c.error)) << c.path;
        }
    }
}
