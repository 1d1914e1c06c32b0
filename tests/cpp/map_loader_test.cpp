/*
 * Tests decode_map, which turns Protobuf map bytes into a LoadedMap of tile rows and cores, and
 * load_map, which reads those bytes from a file. The helpers build each message field by field
 * with protozero's pbf_writer, and add raw varint and key pieces for wire forms pbf_writer does
 * not emit. failure_text runs decode_map and returns the text of the expected exception class, so
 * each case compares strings. The expected texts split the failures into two classes: Fault covers
 * unknown tile or team codes and cores without a position, and MapLoadError covers decode,
 * row-length, overlap, team and file errors.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <protozero/pbf_writer.hpp>
#include <string>
#include <vector>

#include "fault.hpp"
#include "map/map_loader.hpp"

using namespace tessar;

namespace {

// ------------------------------------------------------- message builders
// Written field by field, so a test decides presence, order and wire form.

std::string packed_row(const std::vector<int32_t>& tiles) {
    std::string out;
    protozero::pbf_writer w{out};
    // Field 1 is written once as a single length-delimited block of varints.
    w.add_packed_int32(1, tiles.begin(), tiles.end());
    return out;
}

std::string unpacked_row(const std::vector<int32_t>& tiles) {
    std::string out;
    protozero::pbf_writer w{out};
    // Each tile is written as its own varint under field 1, which gives the unpacked form of the
    // same row.
    for (const int32_t t : tiles) w.add_int32(1, t);
    return out;
}

// Both coordinates are always written, so a zero coordinate appears explicitly on the wire.
std::string pos(int32_t x, int32_t y) {
    std::string out;
    protozero::pbf_writer w{out};
    w.add_int32(1, x);
    w.add_int32(2, y);
    return out;
}

// Team (field 2) and position (field 3) are optional so a test can omit them. A missing team loads
// as A, while a missing position is a Fault.
std::string core(std::optional<int32_t> team, std::optional<Pos> at) {
    std::string out;
    protozero::pbf_writer w{out};
    w.add_int32(1, 99);  // id, dropped by the loader
    if (team) w.add_int32(2, *team);
    if (at) w.add_message(3, pos(at->x, at->y));
    return out;
}

// All rows are written before all cores. Fields 1 and 2 (width and height) are never written by
// this helper.
std::string map_of(const std::vector<std::string>& rows, const std::vector<std::string>& cores) {
    std::string out;
    protozero::pbf_writer w{out};
    for (const std::string& r : rows) w.add_message(3, r);
    for (const std::string& c : cores) w.add_message(4, c);
    return out;
}

// Team 0 is A and team 1 is B. Together with kRow, these two cores form the smallest map that
// loads: the cores are two columns apart, which the overlap test counts as touching rather than
// overlapping.
const std::string kCoreA = core(0, Pos{0, 0});
const std::string kCoreB = core(1, Pos{2, 0});
const std::string kRow = packed_row({0, 0, 0, 0});

// Raw wire pieces for what pbf_writer will not produce.
std::string varint(uint64_t v) {
    std::string out;
    // Seven bits are written per byte, low bits first, with the high bit set on every byte but the
    // last. For example, 300 becomes 0xAC 0x02.
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    out.push_back(static_cast<char>(v));
    return out;
}
// The key packs the field number above a 3-bit wire type, so key(3, 2) is 26. Wire types are 0
// varint, 1 64-bit, 2 length-delimited, 3 start-group, 4 end-group and 5 32-bit. The 64-bit number
// allows keys wider than 32 bits to be built.
std::string key(uint64_t number, uint32_t wire) { return varint(number << 3 | wire); }
std::string nested(uint32_t number, const std::string& body) {
    // The body is not inspected, so any bytes, even malformed ones, can be wrapped as a message.
    return key(number, 2) + varint(body.size()) + body;
}

// The text of the exception of the expected class, or a note of what came instead.
template <typename Error>
std::string failure_text(const std::string& bytes) {
    // Error is caught before std::exception, so when Error derives from std::exception the more
    // specific handler wins. Any exception not derived from std::exception escapes and fails the
    // test.
    try {
        decode_map(bytes);
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<other exception> ") + e.what();
    }
    return "<loaded>";
}

// The size is asserted before the loop so that an unequal core count stops before indexing past
// the end.
void expect_same_map(const LoadedMap& a, const LoadedMap& b) {
    EXPECT_EQ(a.tiles, b.tiles);
    ASSERT_EQ(a.cores.size(), b.cores.size());
    for (size_t i = 0; i < a.cores.size(); ++i) {
        EXPECT_EQ(a.cores[i].pos, b.cores[i].pos) << "core " << i;
        EXPECT_EQ(a.cores[i].team, b.cores[i].team) << "core " << i;
    }
}

// Tile codes 0, 1 and 2 load as these three values, as the decode tests below show.
constexpr auto E = Environment::EMPTY;
constexpr auto W = Environment::WALL;
constexpr auto O = Environment::ORE_TITANIUM;

}  // namespace

// ------------------------------------------------------------ main paths

TEST(MapLoader, DecodesRowsAndCoresInFileOrder) {
    std::string bytes;
    protozero::pbf_writer w{bytes};
    // Width 50 and height 7 match neither the two rows nor the three columns, and the loaded map
    // takes its shape from the rows alone.
    w.add_int32(1, 50);  // declared size disagrees with the rows: ignored
    w.add_int32(2, 7);
    w.add_message(4, core(1, Pos{1, 0}));
    w.add_message(3, packed_row({0, 1, 2}));
    w.add_message(4, core(std::nullopt, Pos{0, 2}));  // no team: A
    w.add_message(3, packed_row({2, 1, 0}));

    const LoadedMap map = decode_map(bytes);
    // Rows and cores are interleaved on the wire, but each kind keeps its own file order.
    EXPECT_EQ(map.tiles, (std::vector<std::vector<Environment>>{{E, W, O}, {O, W, E}}));
    ASSERT_EQ(map.cores.size(), 2u);
    EXPECT_EQ(map.cores[0].pos, (Pos{1, 0}));
    EXPECT_EQ(map.cores[0].team, Team::B);
    EXPECT_EQ(map.cores[1].pos, (Pos{0, 2}));
    EXPECT_EQ(map.cores[1].team, Team::A);
}

TEST(MapLoader, PackedUnpackedAndMixedRowsAgree) {
    const std::vector<int32_t> tiles{0, 1, 2, 2, 1};
    // A single TileRow body holds three runs of field 1 in different encodings, and the loader
    // appends them in order to form one row.
    const std::string mixed = packed_row({0, 1}) + unpacked_row({2}) + packed_row({2, 1});
    const LoadedMap map =
        decode_map(map_of({packed_row(tiles), unpacked_row(tiles), mixed}, {kCoreA, kCoreB}));
    ASSERT_EQ(map.tiles.size(), 3u);
    EXPECT_EQ(map.tiles[0], (std::vector<Environment>{E, W, O, O, W}));
    EXPECT_EQ(map.tiles[1], map.tiles[0]);
    EXPECT_EQ(map.tiles[2], map.tiles[0]);
}

TEST(MapLoader, IntsAreTwosComplementVarintsTruncatedTo32Bits) {
    std::string wide_team;  // 2^32 + 1 keeps its low 32 bits: team B
    // 2^32 + 1 needs a five-byte varint, and the loader keeps only its low 32 bits, which gives 1.
    protozero::pbf_writer(wide_team).add_uint64(2, (uint64_t{1} << 32) + 1);
    std::string wide_tile;  // 2^32 + 2: ore
    protozero::pbf_writer(wide_tile).add_uint64(1, (uint64_t{1} << 32) + 2);

    const LoadedMap map = decode_map(
        map_of({wide_tile}, {core(0, Pos{-5, -2147483647 - 1}), wide_team + nested(3, pos(0, 0))}));
    EXPECT_EQ(map.tiles, (std::vector<std::vector<Environment>>{{O}}));
    EXPECT_EQ(map.cores[0].pos, (Pos{-5, INT32_MIN}));
    EXPECT_EQ(map.cores[1].team, Team::B);
}

TEST(MapLoader, LastScalarWinsAndPositionsMerge) {
    std::string b_core;
    protozero::pbf_writer w{b_core};
    // The team field appears twice in this core, with 2 first and 1 last, so the loaded team shows
    // which value is kept.
    w.add_int32(2, 2);  // overwritten below
    w.add_message(3, pos(3, 5));
    w.add_int32(2, 1);
    std::string only_y;
    protozero::pbf_writer(only_y).add_int32(2, 4);
    // The position field repeats with only y set, and the loaded position (3, 4) shows the two
    // messages are merged rather than replaced.
    w.add_message(3, only_y);  // merges: x stays 3

    const LoadedMap map = decode_map(map_of({kRow}, {kCoreA, b_core}));
    EXPECT_EQ(map.cores[1].team, Team::B);
    EXPECT_EQ(map.cores[1].pos, (Pos{3, 4}));
}

TEST(MapLoader, SkipsFieldsOutsideTheSchema) {
    // One unknown field of every wire type the format allows for scalars and messages.
    const std::string junk = key(9, 0) + varint(uint64_t{1} << 63) + key(10, 1) + "12345678" +
                             nested(11, "anything") + key(12, 5) + "1234";
    // Field numbers 19000 to 19999 are reserved by Protobuf, but the loader skips them like any
    // other unknown field. The last key uses the largest field number, 2^29 - 1, with an empty
    // body.
    const std::string reserved = key(19000, 0) + varint(1) + nested(19999, "x");
    const std::string largest = key((uint64_t{1} << 29) - 1, 2) + varint(0);

    std::string b_core;
    protozero::pbf_writer w{b_core};
    w.add_int32(2, 1);
    // The unknown fields sit around the core fields, inside its position and after it, so skipping
    // is exercised at every message level.
    b_core += junk + nested(3, junk + pos(2, 0) + junk) + junk;

    const std::string bytes = junk + reserved + nested(3, junk + kRow + junk) + largest +
                              nested(4, kCoreA) + nested(4, b_core) + junk;
    // The same map without junk is the reference, compared field by field.
    expect_same_map(decode_map(bytes), decode_map(map_of({kRow}, {kCoreA, kCoreB})));
}

// Groups: a start key, any fields (groups among them), the end key of the
// same number. Skipped whole wherever an unknown field may stand.
TEST(MapLoader, SkipsWellFormedGroupsAtAnyDepth) {
    // The length-delimited field holds bytes that look like a group, but as the body of field 3
    // they are opaque and must not be parsed as a group.
    const std::string scalars = key(1, 0) + varint(7) + key(2, 1) + "12345678" +
                                nested(3, key(1, 3) + key(1, 4)) + key(4, 5) + "1234";
    // The group holds field 20, which holds group 21, plus an empty group 22, all closed before
    // field 9 ends.
    const std::string group = key(9, 3) + scalars + key(20, 3) + key(21, 3) + scalars + key(21, 4) +
                              key(20, 4) + key(22, 3) + key(22, 4) + key(9, 4);
    const std::string b_core =
        group + core(1, std::nullopt) + group + nested(3, group + pos(2, 0) + group) + group;
    const std::string bytes = group + nested(3, group + kRow + group) + group +
                              nested(4, group + kCoreA) + nested(4, b_core) + group;
    expect_same_map(decode_map(bytes), decode_map(map_of({kRow}, {kCoreA, kCoreB})));
}

// Groups nest up to 100 levels below Map, counting the messages around them.
TEST(MapLoader, RefusesGroupsNestedDeeperThanTheLimit) {
    // deep(n) writes n start-group keys of field 9 and then n matching end keys.
    const auto deep = [](uint32_t levels) {
        std::string out;
        for (uint32_t i = 0; i < levels; ++i) out += key(9, 3);
        for (uint32_t i = 0; i < levels; ++i) out += key(9, 4);
        return out;
    };
    const std::string core_b = core(1, Pos{2, 0});
    // At the top level, 100 groups load and 101 fail.
    EXPECT_NO_THROW(decode_map(deep(100) + map_of({kRow}, {kCoreA, kCoreB})));
    // Map.cores and CorePosition.position count as two levels, so 98 groups inside a position
    // reach exactly 100, and 99 fail.
    EXPECT_NO_THROW(decode_map(map_of({kRow}, {kCoreA, core_b + nested(3, deep(98))})));
    EXPECT_EQ(failure_text<MapLoadError>(deep(101) + map_of({kRow}, {kCoreA, kCoreB})),
              "failed to decode Protobuf message: nested deeper than 100 levels");
    EXPECT_EQ(failure_text<MapLoadError>(map_of({kRow}, {kCoreA, core_b + nested(3, deep(99))})),
              "failed to decode Protobuf message: CorePosition.position: Map.cores: nested deeper "
              "than 100 levels");
    // A million start keys are refused at the limit, not stacked.
    std::string flood;
    // Only start keys are sent here, yet the error is the depth error and not an unclosed group,
    // so the check stops at level 101.
    for (int i = 0; i < 1000000; ++i) flood += key(9, 3);
    EXPECT_EQ(failure_text<MapLoadError>(flood),
              "failed to decode Protobuf message: nested deeper than 100 levels");
}

TEST(MapLoader, RefusesOverlappingCoresNamingBothAndATile) {
    // The board is 4 by 4 and every tile is code 0.
    const std::string open = packed_row({0, 0, 0, 0});
    const std::vector<std::string> board{open, open, open, open};
    struct Case {
        std::vector<std::string> cores;
        std::string text;
    };
    // Cores are numbered from 1 in file order. In the second case, core 3 is reported against core
    // 1, the first core it overlaps, while core 2 at (2, 2) stays clear.
    const std::vector<Case> cases{
        {{core(0, Pos{1, 1}), core(1, Pos{2, 2})},
         "core 2 (team B) at (2, 2) overlaps core 1 (team A) at (1, 1) on tile (2, 2)"},
        {{core(0, Pos{0, 0}), core(1, Pos{2, 2}), core(0, Pos{1, 0})},
         "core 3 (team A) at (1, 0) overlaps core 1 (team A) at (0, 0) on tile (1, 0)"},
        {{core(1, Pos{2, 2}), core(0, Pos{2, 2})},
         "core 2 (team A) at (2, 2) overlaps core 1 (team B) at (2, 2) on tile (2, 2)"},
        // Far off the board: the footprint does not wrap around int32.
        {{core(0, Pos{INT32_MAX, 0}), core(1, Pos{INT32_MIN, 0})}, "<loaded>"},
    };
    for (const Case& c : cases) {
        const std::string text = failure_text<MapLoadError>(map_of(board, c.cores));
        // Only the prefix is compared, so any text after the expected sentence is ignored.
        EXPECT_EQ(text.substr(0, c.text.size()), c.text);
    }
    // Touching is not overlapping.
    EXPECT_EQ(decode_map(map_of(board, {core(0, Pos{0, 0}), core(1, Pos{2, 0})})).cores.size(), 2u);
}

TEST(MapLoader, EveryTeamNeedsACoreButMoreThanOneIsAllowed) {
    const std::string kNoCore = "map must have a core for each team";
    // Empty bytes decode to no rows and no cores, and they fail only on the missing core for each
    // team.
    EXPECT_EQ(failure_text<MapLoadError>(""), kNoCore);
    // Two cores of A leave B without a core, and the test expects that message even though both A
    // cores sit at (0, 0).
    EXPECT_EQ(failure_text<MapLoadError>(map_of({kRow}, {kCoreA, kCoreA})), kNoCore);
    EXPECT_EQ(failure_text<MapLoadError>(map_of({kRow}, {kCoreB})), kNoCore);

    // Two A cores, at (0, 0) and (0, 2), may share the map with one B core.
    const LoadedMap map = decode_map(map_of({kRow}, {kCoreA, core(0, Pos{0, 2}), kCoreB}));
    EXPECT_EQ(map.cores.size(), 3u);
}

// --------------------------------------------------------------- faults

TEST(MapLoader, UnknownCodesAndMissingPositionsAreFaults) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Tile codes outside 0 to 2 and team codes outside 0 to 1 are Faults. A core with team 7 and
    // no position reports the missing position, so within one core the position is checked before
    // the team.
    const std::vector<Case> cases{
        {map_of({packed_row({0, -1})}, {kCoreA, kCoreB}), "unknown environment value: -1"},
        {map_of({unpacked_row({0, 3})}, {kCoreA, kCoreB}), "unknown environment value: 3"},
        {map_of({packed_row({0, INT32_MIN})}, {kCoreA, kCoreB}),
         "unknown environment value: -2147483648"},
        {map_of({kRow}, {kCoreA, core(2, Pos{2, 0})}), "unknown team value: 2"},
        {map_of({kRow}, {kCoreA, core(-1, Pos{2, 0})}), "unknown team value: -1"},
        {map_of({kRow}, {kCoreA, core(7, std::nullopt)}), "core missing position"},
        {map_of({kRow}, {core(std::nullopt, std::nullopt), kCoreB}), "core missing position"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_text<Fault>(c.bytes), c.text);
}

TEST(MapLoader, RefusesRowsShorterThanTheFirst) {
    // Row indices in the message start at 0, and each row is compared only against row 0.
    EXPECT_EQ(failure_text<MapLoadError>(
                  map_of({kRow, kRow, kRow, packed_row({0, 0, 0})}, {kCoreA, kCoreB})),
              "row 3 has 3 tiles, fewer than the 4 of row 0");
    // A longer row loads as it is; the board takes its width from the first row.
    const LoadedMap longer = decode_map(map_of({kRow, packed_row({0, 0, 0, 0, 2})}, {kCoreA, kCoreB}));
    ASSERT_EQ(longer.tiles.size(), 2u);
    EXPECT_EQ(longer.tiles[1].size(), 5u);
    EXPECT_EQ(longer.tiles[1][4], Environment::ORE_TITANIUM);
}

// Decoding first, then tiles, then the row lengths, then the cores, then the
// two teams; within tiles and within cores the first in file order.
TEST(MapLoader, FailuresComeInStepOrder) {
    const std::string bad_tile = packed_row({0, 3, 0, 5});
    const std::string no_position = core(7, std::nullopt);
    const std::string bad_team = core(2, Pos{0, 0});
    const std::string short_row = packed_row({0});
    struct Case {
        std::string bytes;
        bool fault;
        std::string text;
    };
    // In the second case, the bad tile sits in a row written after the cores, yet it is reported
    // before the core fault. In the third case, a wire error late in the bytes beats a bad tile
    // earlier, so the whole message is decoded before any tile is checked.
    const std::vector<Case> cases{
        {map_of({bad_tile}, {kCoreA}), true, "unknown environment value: 3"},
        {map_of({kRow}, {no_position}) + nested(3, bad_tile), true, "unknown environment value: 3"},
        {map_of({bad_tile}, {}) + key(1, 2), false,
         "failed to decode Protobuf message: Map.width: wire type mismatch: expected varint, got "
         "length-delimited"},
        {map_of({kRow, short_row, bad_tile}, {kCoreA, kCoreB}), true, "unknown environment value: 3"},
        {map_of({kRow, short_row}, {no_position}), false, "row 1 has 1 tiles, fewer than the 4 of row 0"},
        {map_of({kRow}, {no_position, bad_team}), true, "core missing position"},
        {map_of({kRow}, {bad_team, no_position}), true, "unknown team value: 2"},
        {map_of({kRow}, {bad_team}), true, "unknown team value: 2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.fault ? failure_text<Fault>(c.bytes) : failure_text<MapLoadError>(c.bytes), c.text);
    }
}

// -------------------------------------------------------- decode errors

TEST(MapLoader, DecodeErrorsNameTheFieldsInnermostFirst) {
    // Team 1 is written before the position so that the position is the field being decoded when
    // the error occurs.
    const std::string core_with = [] {
        std::string out;
        protozero::pbf_writer(out).add_int32(2, 1);
        return out;
    }();
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The path lists the innermost field first and joins each enclosing field with ": ". For
    // example, Pos.y inside CorePosition.position inside Map.cores gives "Pos.y:
    // CorePosition.position: Map.cores".
    const std::vector<Case> cases{
        {key(1, 2) + varint(0), "Map.width: wire type mismatch: expected varint, got length-delimited"},
        {key(3, 0) + varint(0), "Map.rows: wire type mismatch: expected length-delimited, got varint"},
        {nested(3, key(1, 5) + "abcd"),
         "TileRow.tiles: Map.rows: wire type mismatch: expected varint or length-delimited, got "
         "32-bit"},
        {nested(4, core_with + nested(3, key(2, 1) + "12345678")),
         "Pos.y: CorePosition.position: Map.cores: wire type mismatch: expected varint, got 64-bit"},
        {nested(4, key(2, 3) + key(2, 4)),
         "CorePosition.team: Map.cores: wire type mismatch: expected varint, got start-group"},
        {nested(4, key(3, 7)),
         "CorePosition.position: Map.cores: wire type mismatch: expected length-delimited, got "
         "invalid wire type 7"},
        {key(2, 0) + std::string(10, '\xff') + '\x01', "Map.height: malformed varint"},
        {key(1, 0) + '\x80', "Map.width: truncated"},
        {key(3, 2) + varint(5) + "abc", "Map.rows: truncated"},
        {nested(3, key(1, 2) + varint(3) + "\x01\x02\x80"), "TileRow.tiles: Map.rows: truncated"},
        {nested(3, key(1, 2) + varint(4) + "\x01"), "TileRow.tiles: Map.rows: truncated"},
        {nested(4, nested(3, key(1, 0))), "Pos.x: CorePosition.position: Map.cores: truncated"},
        {std::string(1, '\x80'), "truncated"},
        {std::string(1, '\0'), "invalid field number 0"},
        {varint((uint64_t{1} << 32) | 8) + varint(1), "invalid key: wider than 32 bits"},
        {key(9, 3), "group of field 9 not closed"},
        {key(9, 3) + key(10, 3) + key(10, 4), "group of field 9 not closed"},
        {key(9, 3) + key(10, 4), "end-group of field 10 inside the group of field 9"},
        {key(9, 3) + key(10, 3) + key(9, 4) + key(10, 4),
         "end-group of field 9 inside the group of field 10"},
        {key(9, 4), "end-group of field 9 outside any group"},
        {nested(4, nested(3, key(9, 3) + key(1, 0))),
         "CorePosition.position: Map.cores: truncated"},
        {nested(4, nested(3, key(9, 3) + key(9, 3) + key(9, 4))),
         "CorePosition.position: Map.cores: group of field 9 not closed"},
        {nested(3, key(9, 3) + key(1, 7) + key(9, 4)), "Map.rows: invalid wire type 7"},
        {nested(3, key(9, 3) + key(1, 2) + varint(9) + key(9, 4)), "Map.rows: truncated"},
        {key(9, 6), "invalid wire type 6"},
        {key(9, 0), "truncated"},
        {nested(3, key(9, 1) + "1234567"), "Map.rows: truncated"},
        {nested(3, key(9, 2) + varint(uint64_t{1} << 40)), "Map.rows: truncated"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_text<MapLoadError>(c.bytes), "failed to decode Protobuf message: " + c.text);
    }
}

// ------------------------------------------------------------- the file

TEST(MapLoader, ReadsTheFileOrReportsTheSystemError) {
    // The process id keeps parallel runs of this test from sharing a directory.
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("map_loader_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string bytes = map_of({kRow, unpacked_row({2, 1, 0, 0})}, {kCoreA, kCoreB});
    const auto write = [&](const char* name, const std::string& content) {
        // The temporary stream closes at the end of the statement, so the content is flushed
        // before load_map reads it.
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    };
    // Only MapLoadError is caught, so file errors must arrive as that class.
    const auto error_text = [](const std::string& path) {
        try {
            load_map(path);
        } catch (const MapLoadError& e) {
            return std::string(e.what());
        }
        return std::string("<loaded>");
    };

    expect_same_map(load_map(write("good.map", bytes)), decode_map(bytes));
    // An empty file loads like empty bytes and fails on the team check.
    EXPECT_EQ(error_text(write("empty.map", "")), "map must have a core for each team");
    // These texts match the C library's messages for ENOENT and EISDIR.
    EXPECT_EQ(error_text((dir / "absent.map").string()), "No such file or directory");
    EXPECT_EQ(error_text(dir.string()), "Is a directory");
    std::filesystem::remove_all(dir);
}
