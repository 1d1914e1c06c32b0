// A unit's vision view: what the engine writes, what the reading side
// accepts, and that every read the view decides is answered exactly as the
// game answers it. Links with the rules core alone.
#include "calls/view/vision_view.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "calls/call_table.hpp"
#include "calls/execute.hpp"
#include "channel/messages.hpp"
#include "../fixtures.hpp"
#include "game.hpp"

namespace tessar {
namespace {

namespace fx = tessar::testing;
using K = EntityType;

static_assert(kMaxVisionViewBytes <= channel::kMaxViewBytes, "the largest view fits the channel's");

std::vector<uint8_t> view_of(const Game& game, EntityId unit) {
    std::vector<uint8_t> bytes(kMaxVisionViewBytes);
    bytes.resize(write_vision_view(game, unit, bytes));
    return bytes;
}

CallArg absent() {
    CallArg arg{};
    arg.present = false;
    return arg;
}

CallArg number(int32_t value) {
    CallArg arg{};
    arg.present = true;
    arg.i32 = value;
    return arg;
}

CallArg at(Pos p) {
    CallArg arg{};
    arg.present = true;
    arg.pos = p;
    return arg;
}

// The parts of an answer its kind gives a meaning to, as text.
std::string describe(const Answer& a) {
    std::string s = std::to_string(static_cast<int>(a.kind)) + ":";
    switch (a.kind) {
        case AnswerKind::BOOL:
        case AnswerKind::TITANIUM_OR_NONE: return s + std::to_string(a.flag);
        case AnswerKind::INT:
        case AnswerKind::ID_OR_NONE:
        case AnswerKind::TEAM:
        case AnswerKind::ENTITY_TYPE:
        case AnswerKind::DIRECTION:
        case AnswerKind::ENVIRONMENT: return s + std::to_string(a.i32);
        case AnswerKind::UNSIGNED: return s + std::to_string(a.u64);
        case AnswerKind::REAL: return s + std::to_string(a.real);
        case AnswerKind::POSITION_OR_NONE:
            if (!a.flag) return s + "None";
            [[fallthrough]];
        case AnswerKind::POSITION:
            return s + std::to_string(a.pos.x) + "," + std::to_string(a.pos.y) + " on " +
                   std::to_string(a.map_width) + "x" + std::to_string(a.map_height);
        case AnswerKind::POSITIONS:
            s += std::to_string(a.map_width) + "x" + std::to_string(a.map_height);
            for (int i = 0; i < a.count; ++i) s += " " + std::to_string(a.tiles[i].x) + "," + std::to_string(a.tiles[i].y);
            return s;
        case AnswerKind::IDS:
            for (int i = 0; i < a.count; ++i) s += " " + std::to_string(a.ids[i]);
            return s;
        case AnswerKind::REFUSAL: return s + std::string(a.message, a.message_size) + " | " + std::string(a.text_view());
        case AnswerKind::INTERNAL_ERROR: return s + std::string(a.text_view());
        default: return s;
    }
}

// Every read row with each argument worth trying: no argument, every id of
// the game and a few that name nothing, every tile of the board and a
// margin around it, scan limits around each vision radius.
std::vector<CallRecord> reads_to_try(const Game& game) {
    std::vector<CallArg> ids{absent(), number(0), number(-1), number(9999), number(INT32_MAX)};
    for (const auto& [id, e] : game.entities) ids.push_back(number(id));
    std::vector<CallArg> positions;
    for (int32_t y = -2; y < game.game_map.height() + 2; ++y)
        for (int32_t x = -2; x < game.game_map.width() + 2; ++x) positions.push_back(at({x, y}));
    positions.push_back(at({INT32_MIN, INT32_MAX}));
    std::vector<CallArg> limits{absent()};
    for (int32_t d : {-1, 0, 1, 2, 4, 5, 8, 12, 13, 14, 19, 20, 21, 26, 32, 35, 36, 37, INT32_MAX}) limits.push_back(number(d));

    std::vector<CallRecord> calls;
    for (size_t n = 0; n < kCallCount; ++n) {
        const CallSpec& row = kCalls[n];
        if (row.access == GameAccess::WRITE) continue;
        if (row.access == GameAccess::NONE && std::string(row.name) != "get_id") continue;  // the clock
        CallRecord record{static_cast<uint16_t>(n), {}};
        for (CallArg& arg : record.args) arg = absent();
        if (row.param_count == 0) {
            calls.push_back(record);
        } else if (row.param_count == 1 && row.params[0].kind == ArgKind::OPTIONAL_I32) {
            const bool scan = std::string(row.params[0].name) == "dist_sq";
            for (const CallArg& arg : scan ? limits : ids) {
                record.args[0] = arg;
                calls.push_back(record);
            }
        } else if (row.param_count == 1 && row.params[0].kind == ArgKind::U64) {
            for (uint64_t index : {uint64_t{0}, uint64_t{3}, uint64_t{15}, uint64_t{16}, UINT64_MAX}) {
                record.args[0].present = true;
                record.args[0].u64 = index;
                calls.push_back(record);
            }
        } else if (row.param_count == 1 && row.params[0].kind == ArgKind::POSITION) {
            for (const CallArg& arg : positions) {
                record.args[0] = arg;
                calls.push_back(record);
            }
        }
        // Reads with more arguments (turret reach from a position) are requests.
    }
    return calls;
}

// The rows a view decides: the reads of the queries and the nearby scans,
// the unit's id, and the reads of its team's figures.
bool view_row(size_t number) {
    const CallSpec& row = kCalls[number];
    const std::string name = row.name;
    if (number < std::size(kQueryCalls) + std::size(kNearbyCalls))
        return row.access == GameAccess::READ || name == "get_id";
    return name == "read_store" || name == "get_scale_percent" || name == "get_global_ammo" ||
           (name.starts_with("get_") && name.ends_with("_cost"));
}

struct Tally {
    int decided = 0;
    int asked = 0;
};

// Answers every read both ways for `unit` and checks that the view decides
// exactly what it should and agrees with the game wherever it decides.
Tally check_agreement(Game& game, EntityId unit) {
    VisionView view;
    const std::vector<uint8_t> bytes = view_of(game, unit);
    EXPECT_TRUE(view.assign(bytes)) << "unit " << unit;
    const Entity& viewer = *game.entities.get(unit);
    Tally tally;
    for (const CallRecord& call : reads_to_try(game)) {
        Answer from_game;
        execute_call(game, unit, call, from_game);
        Answer from_view;
        const bool decided = view.answer(call, from_view);
        const CallSpec& row = kCalls[call.method];
        const CallArg& arg = call.args[0];
        std::string what = std::string(row.name) + " unit " + std::to_string(unit);
        if (arg.present) what += " arg " + std::to_string(arg.i32) + " / " + std::to_string(arg.pos.x) + "," + std::to_string(arg.pos.y);
        if (decided) {
            ++tally.decided;
            EXPECT_EQ(describe(from_view), describe(from_game)) << what;
        } else {
            ++tally.asked;
        }
        // What the view must decide: the reads of the acting unit, its team
        // and the match; of an entity it sees; of a tile in its vision.
        if (!view_row(call.method)) {
            EXPECT_FALSE(decided) << what << ": a check or a turret's read is a request";
            continue;
        }
        bool must_decide = false;
        if (row.param_count == 0 || row.params[0].kind == ArgKind::U64) must_decide = true;
        else if (row.params[0].kind == ArgKind::POSITION) must_decide = in_vision_of(viewer, arg.pos);
        else if (std::string(row.params[0].name) == "dist_sq") must_decide = true;
        else if (!arg.present) must_decide = true;
        else {
            Answer seen;
            seen.kind = AnswerKind::NONE;
            answer_from(seen, [&] { check_entity_visible(game, unit, arg.i32); });
            must_decide = seen.kind != AnswerKind::REFUSAL;
            if (!must_decide) EXPECT_FALSE(decided) << what << " (out of sight or unknown)";
        }
        if (must_decide) EXPECT_TRUE(decided) << what << ": " << describe(from_game);
    }
    return tally;
}

// A 20x20 board: team A's core at the north-west corner, B's at the
// south-east, and around the middle both teams' builder bots, buildings and
// turrets, some in each other's sight and some not.
struct Field {
    Game game;
    EntityId a_core, b_core, a_bot, a_edge_bot, b_bot, b_far_bot, a_gunner, b_sentinel, conveyor, splitter, a_launcher,
        b_corner_watcher;

    Field() : game(fx::open_board(20, 20), 7, false) {
        game.recorder.new_turn();
        a_core = game.game_map.at(0, 0).building;
        b_core = game.game_map.at(18, 18).building;
        a_bot = fx::place(game, K::BUILDER_BOT, Team::A, {9, 9});
        a_edge_bot = fx::place(game, K::BUILDER_BOT, Team::A, {0, 12});
        b_bot = fx::place(game, K::BUILDER_BOT, Team::B, {11, 10});
        b_far_bot = fx::place(game, K::BUILDER_BOT, Team::B, {16, 3});
        a_gunner = fx::place(game, K::GUNNER, Team::A, {8, 11}, Direction::EAST);
        b_sentinel = fx::place(game, K::SENTINEL, Team::B, {12, 12}, Direction::NORTHWEST);
        conveyor = fx::place(game, K::CONVEYOR, Team::A, {10, 9}, Direction::EAST);
        splitter = fx::place(game, K::SPLITTER, Team::B, {9, 7}, Direction::SOUTH);
        fx::place(game, K::BARRIER, Team::B, {7, 9});
        fx::place(game, K::HARVESTER, Team::A, {5, 5});
        a_launcher = fx::place(game, K::LAUNCHER, Team::A, {14, 13});
        // Sees (17, 17), a tile of the 3x3 block around B's core, and none of its own.
        b_corner_watcher = fx::place(game, K::BUILDER_BOT, Team::A, {13, 15});
        game.game_map.tile_mut({9, 10}).env = Environment::WALL;
        game.game_map.tile_mut({8, 8}).env = Environment::ORE_TITANIUM;
        game.entities.get_mut(conveyor)->stored = game.next_id();
        game.entities.get_mut(a_bot)->action_cooldown = 2;
        game.entities.get_mut(a_bot)->move_cooldown = 1;
        game.entities.get_mut(b_bot)->hp = 17;
        game.team(Team::A).titanium = 321;
        game.team(Team::A).ammo = 12;
        game.team(Team::A).cost_scale = 1250;
        game.team(Team::A).store_published[3] = 77;
        game.round = 41;
    }
};

TEST(VisionView, EveryReadItDecidesIsTheGamesAnswer) {
    Field f;
    // Builder bots mid-board and at the edge, a core in a corner, turrets of
    // three reaches, a bot that sees the enemy core by the 3x3 rule alone.
    for (EntityId unit : {f.a_bot, f.a_edge_bot, f.b_bot, f.b_far_bot, f.a_core, f.b_core, f.a_gunner, f.b_sentinel,
                          f.a_launcher, f.b_corner_watcher}) {
        const Tally tally = check_agreement(f.game, unit);
        EXPECT_GT(tally.decided, 100) << unit;
        EXPECT_GT(tally.asked, 100) << unit;
    }
}

TEST(VisionView, TheThreeByThreeRuleShowsACoreWithNoTileInVision) {
    Field f;
    VisionView view;
    ASSERT_TRUE(view.assign(view_of(f.game, f.b_corner_watcher)));
    CallRecord call{static_cast<uint16_t>(call_number("get_hp")), {}};
    for (CallArg& arg : call.args) arg = absent();
    call.args[0] = number(f.b_core);
    Answer answer;
    ASSERT_TRUE(view.answer(call, answer));
    EXPECT_EQ(answer.i32, 500);
    // The core's tiles are not in vision, so reading them is the engine's to refuse.
    call = CallRecord{static_cast<uint16_t>(call_number("get_tile_building_id")), {}};
    for (CallArg& arg : call.args) arg = absent();
    call.args[0] = at({18, 18});
    EXPECT_FALSE(view.answer(call, answer));
}

TEST(VisionView, LeavesActionsChecksAndTheClockToTheEngine) {
    Field f;
    VisionView view;
    ASSERT_TRUE(view.assign(view_of(f.game, f.a_bot)));
    for (const char* name : {"move", "can_move", "build_conveyor", "can_build_conveyor", "get_cpu_time_elapsed",
                             "get_time_budget", "get_gunner_target", "get_attackable_tiles", "resign", "draw_indicator_dot"}) {
        CallRecord call{static_cast<uint16_t>(call_number(name)), {}};
        for (CallArg& arg : call.args) {
            arg = absent();
        }
        call.args[0] = at({9, 8});
        call.args[0].direction = Direction::NORTH;
        call.args[0].u64 = 0;
        Answer answer;
        EXPECT_FALSE(view.answer(call, answer)) << name;
    }
    // An invalid record is the engine's to answer (with its internal error).
    CallRecord wrong{static_cast<uint16_t>(kCallCount), {}};
    Answer answer;
    EXPECT_FALSE(view.answer(wrong, answer));
    view.clear();
    CallRecord get_id{static_cast<uint16_t>(call_number("get_id")), {}};
    EXPECT_FALSE(view.answer(get_id, answer));
}

TEST(VisionView, HoldsNothingOfTheOtherTeamOrOutOfSight) {
    // Two games alike in all that team A's bot sees, different in everything
    // else: the other team's figures, its units out of sight, the seed.
    Field one;
    Field two;
    two.game.rng = Rng(12345);
    TeamState& b = two.game.team(Team::B);
    b.titanium = 9999;
    b.ammo = 555;
    b.cost_scale = 4000;
    b.store_published.fill(0xdeadbeef);
    b.store_pending.fill(1);
    two.game.team(Team::A).store_pending.fill(2);  // not yet published
    two.game.team(Team::A).titanium_collected = 800;
    fx::place(two.game, K::BUILDER_BOT, Team::B, {17, 1});
    fx::place(two.game, K::GUNNER, Team::B, {3, 17}, Direction::NORTH);
    two.game.entities.get_mut(two.b_far_bot)->hp = 3;
    two.game.entities.get_mut(two.b_bot)->action_cooldown = 5;  // another unit's cooldown
    two.game.entities.get_mut(two.a_gunner)->move_cooldown = 4;
    // Fields no query reads, on an entity in sight: a barrier's facing and held item.
    Entity& barrier = *two.game.entities.get_mut(two.game.game_map.at(7, 9).building);
    barrier.direction = Direction::EAST;
    barrier.stored = 99;
    barrier.production_cooldown = 3;
    EXPECT_EQ(view_of(one.game, one.a_bot), view_of(two.game, two.a_bot));
    // A figure the unit can read does change it.
    two.game.team(Team::A).titanium += 1;
    EXPECT_NE(view_of(one.game, one.a_bot), view_of(two.game, two.a_bot));
}

TEST(VisionView, RoundTripsAndSizes) {
    Field f;
    VisionView view;
    size_t largest = 0;
    for (const auto& [id, e] : f.game.entities) {
        const std::vector<uint8_t> bytes = view_of(f.game, id);
        if (!is_unit(e.kind)) {
            EXPECT_TRUE(bytes.empty()) << "a " << to_text(e.kind) << " has no view";
            continue;
        }
        ASSERT_TRUE(view.assign(bytes)) << id;
        EXPECT_EQ(view.unit(), id);
        largest = std::max(largest, bytes.size());
    }
    EXPECT_LE(largest, kMaxVisionViewBytes);
    // A destroyed unit has no view; too small a buffer is a fault.
    std::vector<uint8_t> small(kViewHeaderBytes);
    EXPECT_NE(fx::fault_text([&] { write_vision_view(f.game, f.a_core, small); }), "");
    f.game.destroy(f.a_bot);
    EXPECT_TRUE(view_of(f.game, f.a_bot).empty());
}

// Offsets of the header's fields and the first entity record.
constexpr size_t kVersionAt = 4, kFlagsAt = 6, kUnitAt = 8, kTeamAt = 12, kWidthAt = 20, kEntityCountAt = kViewHeaderBytes - 8,
                 kTileCountAt = kViewHeaderBytes - 4, kFirstEntity = kViewHeaderBytes;

void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    return v;
}

TEST(VisionView, RefusesMalformedViews) {
    Field f;
    const std::vector<uint8_t> good = view_of(f.game, f.a_bot);
    const uint32_t entities = get32(good, kEntityCountAt);
    const size_t first_tile = kFirstEntity + kViewEntityBytes * entities;
    // The index of an entity record other than the acting unit's.
    size_t other = 0;
    while (static_cast<EntityId>(get32(good, kFirstEntity + kViewEntityBytes * other)) == f.a_bot) ++other;
    const size_t other_at = kFirstEntity + kViewEntityBytes * other;

    struct Case {
        const char* what;
        void (*spoil)(std::vector<uint8_t>&, size_t other_at, size_t first_tile);
    };
    const Case cases[] = {
        {"magic", [](auto& b, size_t, size_t) { b[0] ^= 1; }},
        {"version", [](auto& b, size_t, size_t) { b[kVersionAt] = 2; }},
        {"flags", [](auto& b, size_t, size_t) { b[kFlagsAt] = 1; }},
        {"team code", [](auto& b, size_t, size_t) { b[kTeamAt] = 2; }},
        {"reserved after the team", [](auto& b, size_t, size_t) { b[kTeamAt + 1] = 1; }},
        {"map width", [](auto& b, size_t, size_t) { put32(b, kWidthAt, 0); }},
        {"entity count too large", [](auto& b, size_t, size_t) { put32(b, kEntityCountAt, kMaxViewEntities + 1); }},
        {"entity count off by one", [](auto& b, size_t, size_t) { put32(b, kEntityCountAt, get32(b, kEntityCountAt) - 1); }},
        {"tile count off by one", [](auto& b, size_t, size_t) { put32(b, kTileCountAt, get32(b, kTileCountAt) + 1); }},
        {"tile count matching the size but not the scan",
         [](auto& b, size_t, size_t) {
             put32(b, kTileCountAt, get32(b, kTileCountAt) - 1);
             b.resize(b.size() - kViewTileBytes);
         }},
        {"unknown acting unit", [](auto& b, size_t, size_t) { put32(b, kUnitAt, 9999); }},
        {"acting unit of the other team", [](auto& b, size_t, size_t) { b[kTeamAt] = 1; }},
        {"entity kind code", [](auto& b, size_t e, size_t) { b[e + 4] = kEntityTypeCount; }},
        {"entity team code", [](auto& b, size_t e, size_t) { b[e + 5] = 2; }},
        {"entity direction code", [](auto& b, size_t e, size_t) { b[e + 6] = kDirectionCount; }},
        {"entity reserved byte", [](auto& b, size_t e, size_t) { b[e + 7] = 1; }},
        {"entity id zero", [](auto& b, size_t e, size_t) { put32(b, e, 0); }},
        {"entity id repeated", [](auto& b, size_t e, size_t) { put32(b, e, get32(b, kUnitAt)); }},
        {"another entity's cooldown", [](auto& b, size_t e, size_t) { put32(b, e + 28, 1); }},
        {"entity moved out of sight", [](auto& b, size_t e, size_t) { put32(b, e + 8, 0); put32(b, e + 12, 19); }},
        {"entity off the map", [](auto& b, size_t e, size_t) { put32(b, e + 8, 0xffffffffu); }},
        {"tile naming an unknown building", [](auto& b, size_t, size_t t) { put32(b, t, 9999); }},
        {"tile naming an unknown builder bot", [](auto& b, size_t, size_t t) { put32(b, t + 4, 9999); }},
        {"environment code", [](auto& b, size_t, size_t t) { b[t + 8] = 3; }},
        {"tile reserved byte", [](auto& b, size_t, size_t t) { b[t + 9] = 1; }},
        {"one byte more", [](auto& b, size_t, size_t) { b.push_back(0); }},
    };
    VisionView view;
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        c.spoil(bytes, other_at, first_tile);
        EXPECT_FALSE(view.assign(bytes)) << c.what;
        EXPECT_FALSE(view.holds_view()) << c.what;
    }
    // Every shorter prefix is refused, and every single-byte change is
    // either refused or read within bounds (the sanitizer build checks that).
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(view.assign(std::span(good.data(), n))) << n;
    for (size_t i = 0; i < good.size(); ++i) {
        std::vector<uint8_t> bytes = good;
        bytes[i] ^= 0xff;
        if (view.assign(bytes)) {
            CallRecord call{static_cast<uint16_t>(call_number("get_nearby_entities")), {}};
            for (CallArg& arg : call.args) arg = absent();
            Answer answer;
            view.answer(call, answer);
        }
    }
    EXPECT_TRUE(view.assign(good));
}

}  // namespace
}  // namespace tessar
