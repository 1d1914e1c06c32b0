// The rules side of Controller calls, run as a separate engine process will
// run it: call records by number against a game, answers checked as plain
// values. Links with the rules core alone, with no Python.
#include "calls/execute.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "calls/call_table.hpp"
#include "fixtures.hpp"
#include "game.hpp"

namespace tessar {
namespace {

namespace fx = tessar::testing;
using K = EntityType;

// A game with its first round open, so actions can record.
struct Arena {
    Game game;
    // The 20 by 20 board set here is the map size that position answers report in later tests.
    // Each test builds its own Arena, so placements and actions never carry from one test to the
    // next.
    Arena() : game(fx::open_board(20, 20), 1, false) { game.recorder.new_turn(); }

    // Executes `name` for `unit` with the arguments that `fill` sets.
    template <class Fill>
    Answer call(EntityId unit, const char* name, Fill fill) {
        // call_number maps an unknown name to kCallCount, one past the last row, and execute_call
        // then answers with an internal error rather than a refusal. The braces value-initialise
        // every argument slot.
        CallRecord record{static_cast<uint16_t>(call_number(name)), {}};
        // Every slot is marked absent first, so only the slots that `fill` sets count as given. An
        // optional argument left out, such as the id of get_hp, then stays absent.
        for (CallArg& arg : record.args) arg.present = false;
        fill(record.args);
        Answer answer;
        // execute_call gives no return value and fills the Answer passed by reference. That Answer
        // is then handed back by value.
        execute_call(game, unit, record, answer);
        return answer;
    }
    // This overload is for calls that take no arguments. The empty lambda leaves every slot
    // absent.
    Answer call(EntityId unit, const char* name) {
        return call(unit, name, [](CallArgs&) {});
    }
};

// `at` builds a present position argument. The other fields of the CallArg stay value-initialised.
CallArg at(Pos p) {
    CallArg arg{};
    arg.present = true;
    arg.pos = p;
    return arg;
}

// `number` fills the i32 slot, which these tests use both for entity ids and for plain counts such
// as the range of get_nearby_tiles.
CallArg number(int32_t value) {
    CallArg arg{};
    arg.present = true;
    arg.i32 = value;
    return arg;
}

TEST(CallTable, EveryMethodOnceWithItsAnswerKind) {
    std::set<std::string> names;
    for (const CallSpec& row : kCalls) {
        // std::set::insert returns false as its second member when the name is already there, so a
        // duplicate row fails and is named.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_LE(row.param_count, kMaxParams) << row.name;
        // Each access level must come with the matching rule pointer set. A NONE row needs
        // free_rule, a READ row needs read_rule and a WRITE row needs write_rule.
        switch (row.access) {
            case GameAccess::NONE: EXPECT_NE(row.free_rule, nullptr) << row.name; break;
            case GameAccess::READ: EXPECT_NE(row.read_rule, nullptr) << row.name; break;
            case GameAccess::WRITE: EXPECT_NE(row.write_rule, nullptr) << row.name; break;
        }
    }
    // The table size is pinned at 82. Adding or removing a row must change this line and the
    // "number 82" message in FaultsAndUnknownNumbersAreInternalErrors.
    EXPECT_EQ(kCallCount, 82u);
    // call_number returns the row index in kCalls, so indexing the table with it gives back the
    // same name.
    EXPECT_EQ(std::string(kCalls[call_number("get_id")].name), "get_id");
    EXPECT_EQ(call_number("no_such_method"), kCallCount);
}

TEST(ExecuteCall, AnswersValuesOfTheRowsKind) {
    Arena a;
    // The caller sits at (5, 5). A barrier of the other team sits on the tile just east of it, so
    // every query about it falls well inside vision.
    const EntityId bot = fx::place(a.game, K::BUILDER_BOT, Team::A, {5, 5});
    const EntityId wall = fx::place(a.game, K::BARRIER, Team::B, {6, 5});

    Answer id = a.call(bot, "get_id");
    EXPECT_EQ(id.kind, AnswerKind::INT);
    EXPECT_EQ(id.i32, bot);

    // With an id argument, get_position answers for that entity rather than for the caller: the
    // barrier at (6, 5).
    Answer pos = a.call(bot, "get_position", [&](CallArgs& args) { args[0] = number(wall); });
    ASSERT_EQ(pos.kind, AnswerKind::POSITION);
    EXPECT_EQ(pos.pos.x, 6);
    EXPECT_EQ(pos.pos.y, 5);
    EXPECT_EQ(pos.map_width, 20);
    EXPECT_EQ(pos.map_height, 20);

    Answer team = a.call(bot, "get_team", [&](CallArgs& args) { args[0] = number(wall); });
    EXPECT_EQ(team.kind, AnswerKind::TEAM);
    // A team answer carries the team as index(Team) in its i32 field.
    EXPECT_EQ(team.i32, index(Team::B));

    Answer building = a.call(bot, "get_tile_building_id", [](CallArgs& args) { args[0] = at({6, 5}); });
    EXPECT_EQ(building.kind, AnswerKind::ID_OR_NONE);
    EXPECT_EQ(building.i32, wall);

    Answer passable = a.call(bot, "is_tile_passable", [](CallArgs& args) { args[0] = at({6, 5}); });
    EXPECT_EQ(passable.kind, AnswerKind::BOOL);
    EXPECT_FALSE(passable.flag);

    // With a range of 1 the answer holds the bot's own tile and its four edge neighbours, 5 tiles
    // in all. The list starts with (5, 4), the neighbour at the smaller y.
    Answer tiles = a.call(bot, "get_nearby_tiles", [](CallArgs& args) { args[0] = number(1); });
    ASSERT_EQ(tiles.kind, AnswerKind::POSITIONS);
    ASSERT_EQ(tiles.count, 5);  // the bot's tile and its four edge neighbours
    EXPECT_EQ(tiles.tiles[0].x, 5);
    EXPECT_EQ(tiles.tiles[0].y, 4);

    // With no argument, get_nearby_entities still includes the caller itself as well as the
    // adjacent barrier.
    Answer ids = a.call(bot, "get_nearby_entities");
    ASSERT_EQ(ids.kind, AnswerKind::IDS);
    std::set<EntityId> seen(ids.ids, ids.ids + ids.count);
    EXPECT_TRUE(seen.count(bot) && seen.count(wall));
}

TEST(ExecuteCall, RefusalsKeepTheirMessageAndNote) {
    Arena a;
    const EntityId bot = fx::place(a.game, K::BUILDER_BOT, Team::A, {5, 5});
    const EntityId far = fx::place(a.game, K::BARRIER, Team::B, {18, 5});
    struct Case {
        const char* method;
        int32_t id;
        const char* message;
        const char* note;
    };
    for (const Case c : {
             // No entity has id 999. The barrier at (18, 5) lies at squared distance (18-5)² + 0²
             // = 169 from the caller, beyond the builder bot's vision of 20. A builder bot has no
             // direction, and that refusal carries an empty note.
             Case{"get_hp", 999, "Unknown id", "no entity has id 999 now; it may have been destroyed"},
             Case{"get_hp", far, "Position out of vision range",
                  "(18, 5) is at squared distance 169 from the builder bot at (5, 5); it sees up to squared distance 20"},
             Case{"get_direction", bot, "Entity has no direction", ""},
         }) {
        Answer answer = a.call(bot, c.method, [&](CallArgs& args) { args[0] = number(c.id); });
        ASSERT_EQ(answer.kind, AnswerKind::REFUSAL) << c.method;
        EXPECT_STREQ(answer.message, c.message) << c.method;
        // text_view holds the note, compared here separately from the fixed message string.
        EXPECT_EQ(answer.text_view(), c.note) << c.method;
    }
}

TEST(ExecuteCall, ARefusedActionChangesNothing) {
    Arena a;
    const EntityId bot = fx::place(a.game, K::BUILDER_BOT, Team::A, {5, 5});
    // A team A barrier already stands at (6, 5), so the conveyor build onto that tile is refused.
    fx::place(a.game, K::BARRIER, Team::A, {6, 5});
    // The entity count and the team's titanium are taken before the call to show that the refusal
    // left both untouched.
    const size_t entities = a.game.entities.size();
    const int32_t titanium = a.game.team(Team::A).titanium;
    Answer answer = a.call(bot, "build_conveyor", [](CallArgs& args) {
        args[0] = at({6, 5});
        args[1].present = true;
        args[1].direction = Direction::EAST;
    });
    ASSERT_EQ(answer.kind, AnswerKind::REFUSAL);
    EXPECT_STREQ(answer.message, "Cannot build conveyor");
    EXPECT_NE(answer.text_size, 0u);
    EXPECT_EQ(a.game.entities.size(), entities);
    EXPECT_EQ(a.game.team(Team::A).titanium, titanium);

    // Both slots are given as u64. Index 70000 passes the record checks but is outside the store's
    // range of 0..16. The rule refuses it with a message naming the index, rather than raising an
    // internal error.
    Answer store = a.call(bot, "write_store", [](CallArgs& args) {
        args[0].present = args[1].present = true;
        args[0].u64 = 70000;
        args[1].u64 = 1;
    });
    ASSERT_EQ(store.kind, AnswerKind::REFUSAL);
    EXPECT_STREQ(store.message, "store index 70000 out of range (0..16)");
}

TEST(ExecuteCall, ActionsChangeTheGameAndEndTurns) {
    Arena a;
    const EntityId bot = fx::place(a.game, K::BUILDER_BOT, Team::A, {5, 5});
    // A second builder at (9, 9) builds on (9, 10), the tile just south of it, clear of the first
    // bot's path.
    const EntityId builder = fx::place(a.game, K::BUILDER_BOT, Team::A, {9, 9});
    Answer moved = a.call(bot, "move", [](CallArgs& args) {
        args[0].present = true;
        args[0].direction = Direction::SOUTH;
    });
    EXPECT_EQ(moved.kind, AnswerKind::NONE);
    // SOUTH raises y by one, so (5, 5) becomes (5, 6).
    EXPECT_EQ(a.game.entities.get(bot)->pos, (Pos{5, 6}));

    Answer built = a.call(builder, "build", [](CallArgs& args) {
        args[0].present = args[1].present = true;
        args[0].kind = K::BARRIER;
        args[1].pos = {9, 10};
    });
    // A successful build answers with the new building's id, which must match the building
    // recorded on the target tile.
    ASSERT_EQ(built.kind, AnswerKind::INT);
    EXPECT_EQ(a.game.game_map.tile({9, 10}).building, built.i32);

    // self_destruct answers END_TURN instead of a value, and the caller is removed from the entity
    // table at once.
    Answer ended = a.call(bot, "self_destruct");
    EXPECT_EQ(ended.kind, AnswerKind::END_TURN);
    EXPECT_EQ(a.game.entities.get(bot), nullptr);
}

TEST(ExecuteCall, FaultsAndUnknownNumbersAreInternalErrors) {
    Arena a;
    // A unit id with no entity gives "unknown unit" before the call itself is looked at.
    Answer gone = a.call(424242, "get_global_resources");
    ASSERT_EQ(gone.kind, AnswerKind::INTERNAL_ERROR);
    EXPECT_EQ(gone.text_view(), "unknown unit");

    // The slots of this record are not marked absent. The number alone is enough for execute_call
    // to answer an internal error naming it.
    CallRecord record{static_cast<uint16_t>(kCallCount), {}};
    Answer answer;
    execute_call(a.game, 1, record, answer);
    ASSERT_EQ(answer.kind, AnswerKind::INTERNAL_ERROR);
    EXPECT_EQ(answer.text_view(), "no Controller call has number 82");
}

TEST(ValidCallRecord, RefusesWhatNoBinderMakes) {
    // This lambda builds a record the way Arena::call does, but stops short of executing it, so
    // the checks of valid_call_record are tested on their own.
    auto record = [](const char* name, auto fill) {
        CallRecord r{static_cast<uint16_t>(call_number(name)), {}};
        for (CallArg& arg : r.args) arg.present = false;
        fill(r.args);
        return r;
    };
    auto direction = [](int code) {
        CallArg arg{};
        arg.present = true;
        // Any integer is cast to Direction unchecked, so codes past the enum reach the validator.
        arg.direction = static_cast<Direction>(code);
        return arg;
    };
    auto kind = [](EntityType k) {
        CallArg arg{};
        arg.present = true;
        arg.kind = k;
        return arg;
    };
    struct Case {
        const char* what;
        CallRecord record;
        bool valid;
    };
    const Case cases[] = {
        {"get_id", record("get_id", [](CallArgs&) {}), true},
        {"number past the table", CallRecord{static_cast<uint16_t>(kCallCount), {}}, false},
        {"optional id left out", record("get_hp", [](CallArgs&) {}), true},
        {"required position left out", record("is_in_vision", [](CallArgs&) {}), false},
        {"direction code", record("move", [&](CallArgs& a) { a[0] = direction(8); }), true},
        {"direction code past the last", record("move", [&](CallArgs& a) { a[0] = direction(9); }), false},
        {"turret kind", record("get_attackable_tiles_from", [&](CallArgs& a) {
             a[0] = at({1, 1});
             a[1] = direction(0);
             a[2] = kind(K::SENTINEL);
         }), true},
        {"a barrier as turret kind", record("get_attackable_tiles_from", [&](CallArgs& a) {
             a[0] = at({1, 1});
             a[1] = direction(0);
             a[2] = kind(K::BARRIER);
         }), false},
        {"u32 past its range", record("write_store", [](CallArgs& a) {
             a[0].present = a[1].present = true;
             a[0].u64 = 0;
             // 1 << 32 is one past the largest u32 value, 4294967295, so the u32 parameter of
             // write_store refuses it even though it is carried in a u64.
             a[1].u64 = 1ull << 32;
         }), false},
        {"generic build of a core", record("build", [&](CallArgs& a) {
             // A generic build refuses a core. It requires a facing for a facing kind such as
             // GUNNER and refuses one for a kind without facing such as BARRIER.
             a[0] = kind(K::CORE);
             a[1] = at({1, 1});
         }), false},
        {"generic build, facing kind without facing", record("build", [&](CallArgs& a) {
             a[0] = kind(K::GUNNER);
             a[1] = at({1, 1});
         }), false},
        {"generic build, barrier with a facing", record("can_build", [&](CallArgs& a) {
             a[0] = kind(K::BARRIER);
             a[1] = at({1, 1});
             a[2] = direction(0);
         }), false},
        {"text longer than its bound", record("resign", [](CallArgs& a) {
             a[0].present = true;
             a[0].text = "x";
             // Only text_size is checked against kMaxTextBytes. The pointed-to string is a single
             // byte, but the size claims one more than the bound.
             a[0].text_size = kMaxTextBytes + 1;
         }), false},
    };
    for (const Case& c : cases) EXPECT_EQ(valid_call_record(c.record), c.valid) << c.what;

    Arena a;
    Answer answer;
    // An invalid record reaching execute_call is not refused as a game rule would be. It answers
    // an internal error naming the method.
    execute_call(a.game, 1, record("move", [&](CallArgs& args) { args[0] = direction(200); }), answer);
    ASSERT_EQ(answer.kind, AnswerKind::INTERNAL_ERROR);
    EXPECT_EQ(answer.text_view(), "invalid arguments for Controller.move");
}

}  // namespace
}  // namespace tessar
