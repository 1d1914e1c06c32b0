// Reads a map file and decodes its one Map message with protozero.
//
// Decoding never recurses beyond the schema: Map holds TileRow and
// CorePosition, CorePosition holds Pos, and unknown fields are stepped over
// by their wire type. The only deeper nesting a file can hold is unknown
// groups (wire types 3 and 4), which protozero cannot skip: they are walked
// here without recursion, matched start to end, and refused past the
// protobuf limit of 100 nested levels.
#include "map_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <protozero/pbf_reader.hpp>
#include <vector>

#include "../fault.hpp"

namespace tessar {
namespace {

using protozero::data_view;
using protozero::pbf_reader;

// --------------------------------------------------------------- reading

std::string read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw MapLoadError(std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // One byte beyond the size of a regular file, so that it is read in one
    // call and the next one sees the end; other files grow as they come.
    struct stat info{};
    const bool sized = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    std::string bytes(sized ? static_cast<size_t>(info.st_size) + 1 : 4096, '\0');
    size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() * 2);
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw MapLoadError(std::strerror(errno));
        }
        used += static_cast<size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

// -------------------------------------------------------------- decoding

// A decoding failure on its way out. `trail` collects "Message.field: " for
// every field it leaves, innermost first.
struct DecodeError {
    std::string trail;
    std::string reason;
};

const char* reason_of(const protozero::exception& e) {
    if (dynamic_cast<const protozero::varint_too_long_exception*>(&e)) return "malformed varint";
    if (dynamic_cast<const protozero::end_of_buffer_exception*>(&e)) return "truncated";
    if (dynamic_cast<const protozero::invalid_length_exception*>(&e)) return "invalid length";
    return e.what();
}

constexpr std::array<const char*, 8> kWireTypeText{
    "varint", "64-bit", "length-delimited", "start-group",
    "end-group", "32-bit", "invalid wire type 6", "invalid wire type 7"};
constexpr uint32_t kVarint = 0;
constexpr uint32_t kLengthDelimited = 2;

// A field of the schema, found by its number in a per-message table.
struct FieldSpec {
    const char* name = nullptr;  // "Map.rows", as errors name it; null: not in the schema
    uint32_t wire = kVarint;
    bool packable = false;       // repeated scalar: the packed form is accepted too

    bool accepts(uint32_t w) const { return w == wire || (packable && w == kLengthDelimited); }
};

template <size_t N>
using Schema = std::array<FieldSpec, N>;

enum MapField : uint32_t { kMapWidth = 1, kMapHeight = 2, kMapRows = 3, kMapCores = 4 };
enum TileRowField : uint32_t { kRowTiles = 1 };
enum CoreField : uint32_t { kCoreId = 1, kCoreTeam = 2, kCorePosition = 3 };
enum PosField : uint32_t { kPosX = 1, kPosY = 2 };

constexpr Schema<5> kMapSchema{{{},
                                {"Map.width", kVarint},
                                {"Map.height", kVarint},
                                {"Map.rows", kLengthDelimited},
                                {"Map.cores", kLengthDelimited}}};
constexpr Schema<2> kTileRowSchema{{{}, {"TileRow.tiles", kVarint, true}}};
constexpr Schema<4> kCoreSchema{{{},
                                 {"CorePosition.id", kVarint},
                                 {"CorePosition.team", kVarint},
                                 {"CorePosition.position", kLengthDelimited}}};
constexpr Schema<3> kPosSchema{{{}, {"Pos.x", kVarint}, {"Pos.y", kVarint}}};

struct Key {
    uint32_t number;
    uint32_t wire;
    const char* value;  // first byte after the key
};

// The key is decoded here rather than by pbf_reader::next(), which truncates
// keys wider than 32 bits, refuses the numbers 19000 to 19999 that the wire
// format allows, cannot tell which field carried a bad wire type and does
// not skip groups.
Key read_key(const char* p, const char* end) {
    const uint64_t key = protozero::decode_varint(&p, end);
    if (key > UINT32_MAX) throw DecodeError{{}, "invalid key: wider than 32 bits"};
    const auto number = static_cast<uint32_t>(key >> 3);
    if (number == 0) throw DecodeError{{}, "invalid field number 0"};
    return {number, static_cast<uint32_t>(key & 7), p};
}

constexpr uint32_t kStartGroup = 3;
constexpr uint32_t kEndGroup = 4;
constexpr size_t kMaxDepth = 100;  // nested messages and groups below Map

// Steps over the value of a field of any wire type but the group ones.
const char* skip_value(const Key& key, const char* end) {
    const char* p = key.value;
    uint64_t size = 0;
    switch (key.wire) {
        case 0: protozero::skip_varint(&p, end); break;
        case 1: size = 8; break;
        case 2: size = protozero::decode_varint(&p, end); break;
        case 5: size = 4; break;
        default: throw DecodeError{{}, kWireTypeText[key.wire]};
    }
    if (size > static_cast<uint64_t>(end - p)) throw protozero::end_of_buffer_exception{};
    return p + size;
}

// Steps over a group whose start key is `start`, opened in a message with
// `depth` messages around it, together with every group nested in it;
// returns the byte after the end-group key that closes it. Each end key
// must close the innermost open group.
const char* skip_group(const Key& start, const char* end, size_t depth) {
    std::vector<uint32_t> open{start.number};
    const char* p = start.value;
    while (!open.empty()) {
        if (depth + open.size() > kMaxDepth) {
            throw DecodeError{{}, "nested deeper than " + std::to_string(kMaxDepth) + " levels"};
        }
        if (p == end) {
            throw DecodeError{{}, "group of field " + std::to_string(open.back()) + " not closed"};
        }
        const Key key = read_key(p, end);
        if (key.wire == kStartGroup) {
            open.push_back(key.number);
            p = key.value;
        } else if (key.wire == kEndGroup) {
            if (key.number != open.back()) {
                throw DecodeError{{}, "end-group of field " + std::to_string(key.number) +
                                          " inside the group of field " + std::to_string(open.back())};
            }
            open.pop_back();
            p = key.value;
        } else {
            p = skip_value(key, end);
        }
    }
    return p;
}

// Steps over a field the schema does not know and returns the reader past it.
pbf_reader skip_unknown(const pbf_reader& reader, const Key& key, size_t depth) {
    const data_view rest = reader.data();
    const char* end = rest.data() + rest.size();
    const char* p = nullptr;
    if (key.wire == kStartGroup) {
        p = skip_group(key, end, depth);
    } else if (key.wire == kEndGroup) {
        throw DecodeError{{}, "end-group of field " + std::to_string(key.number) + " outside any group"};
    } else {
        p = skip_value(key, end);
    }
    return pbf_reader{p, static_cast<size_t>(end - p)};
}

// Walks the fields of one message. A known field is checked against its
// schema entry and handed to read(reader, number) as protozero's current
// field; every failure inside it gains the field's name on the way out.
// `depth` counts the messages around this one, for the nesting limit.
template <size_t N, typename Read>
void decode_message(data_view bytes, size_t depth, const Schema<N>& schema, Read&& read) {
    pbf_reader reader{bytes};
    while (reader) {
        const data_view rest = reader.data();
        const Key key = read_key(rest.data(), rest.data() + rest.size());
        if (key.number >= N || schema[key.number].name == nullptr) {
            reader = skip_unknown(reader, key, depth);
            continue;
        }
        const FieldSpec& field = schema[key.number];
        try {
            if (!field.accepts(key.wire)) {
                throw DecodeError{{},
                                  std::string("wire type mismatch: expected ") +
                                      kWireTypeText[field.wire] +
                                      (field.packable ? " or length-delimited" : "") + ", got " +
                                      kWireTypeText[key.wire]};
            }
            reader.next();  // the key is known good: this cannot throw
            read(reader, key.number);
        } catch (DecodeError& e) {
            e.trail.append(field.name).append(": ");
            throw;
        } catch (const protozero::exception& e) {
            throw DecodeError{std::string(field.name) + ": ", reason_of(e)};
        }
    }
}

// Bad tile and team codes are noticed while decoding but reported only once
// the whole message has decoded, since a decoding failure anywhere in the
// file comes first; then the first bad tile, then the first bad core, each
// in file order.
struct Findings {
    std::optional<int32_t> bad_tile;
    std::string core_fault;

    Environment tile(int32_t code) {
        if (code >= 0 && code < static_cast<int32_t>(kEnvironmentText.size()))
            return static_cast<Environment>(code);
        if (!bad_tile) bad_tile = code;
        return Environment::EMPTY;  // never seen: the map is refused
    }
};

// Ints are plain two's-complement varints; get_int32 keeps the low 32 bits.
void decode_row(data_view bytes, std::vector<Environment>& row, Findings& found) {
    decode_message(bytes, 1, kTileRowSchema, [&](pbf_reader& r, uint32_t) {
        if (r.wire_type() == protozero::pbf_wire_type::length_delimited) {
            const auto codes = r.get_packed_int32();
            row.reserve(row.size() + codes.size());
            for (const int32_t code : codes) row.push_back(found.tile(code));
        } else {
            row.push_back(found.tile(r.get_int32()));
        }
    });
}

// A second occurrence of a position overwrites only the fields it carries.
void decode_pos(data_view bytes, Pos& pos) {
    decode_message(bytes, 2, kPosSchema, [&](pbf_reader& r, uint32_t number) {
        (number == kPosX ? pos.x : pos.y) = r.get_int32();
    });
}

void decode_core(data_view bytes, std::vector<CorePlacement>& cores, Findings& found) {
    int32_t team = 0;
    std::optional<Pos> position;
    decode_message(bytes, 1, kCoreSchema, [&](pbf_reader& r, uint32_t number) {
        switch (number) {
            case kCoreId: r.get_int32(); break;  // game creation numbers the cores
            case kCoreTeam: team = r.get_int32(); break;
            case kCorePosition:
                if (!position) position.emplace();
                decode_pos(r.get_view(), *position);
                break;
        }
    });
    if (!found.core_fault.empty()) return;
    if (!position) {
        found.core_fault = "core missing position";
    } else if (team < 0 || team >= kTeamCount) {
        found.core_fault = "unknown team value: " + std::to_string(team);
    } else {
        cores.push_back({*position, static_cast<Team>(team)});
    }
}

void decode_map_message(data_view bytes, LoadedMap& map, Findings& found) {
    decode_message(bytes, 0, kMapSchema, [&](pbf_reader& r, uint32_t number) {
        switch (number) {
            case kMapWidth:
            case kMapHeight: r.get_int32(); break;  // the rows decide the board size
            case kMapRows: decode_row(r.get_view(), map.tiles.emplace_back(), found); break;
            case kMapCores: decode_core(r.get_view(), map.cores, found); break;
        }
    });
}

// Game creation reads every row up to the width of the first, so a ragged
// board is refused. The check follows the tile conversion (a bad tile code
// is reported first) and precedes the cores, keeping all row checks together.
// The board is as wide as the first row; a shorter row could not supply its
// tiles. Longer rows are accepted and their extra tiles go unused.
void require_full_rows(const std::vector<std::vector<Environment>>& tiles) {
    for (size_t y = 1; y < tiles.size(); ++y) {
        if (tiles[y].size() < tiles[0].size()) {
            throw MapLoadError("row " + std::to_string(y) + " has " +
                               std::to_string(tiles[y].size()) + " tiles, fewer than the " +
                               std::to_string(tiles[0].size()) + " of row 0");
        }
    }
}

void require_core_per_team(const std::vector<CorePlacement>& cores) {
    std::array<bool, kTeamCount> has_core{};
    for (const CorePlacement& core : cores) has_core[index(core.team)] = true;
    for (const bool present : has_core) {
        if (!present) throw MapLoadError("map must have a core for each team");
    }
}

std::string core_name(size_t index, const CorePlacement& core) {
    return "core " + std::to_string(index + 1) + " (team " + to_text(core.team) + ") at (" +
           std::to_string(core.pos.x) + ", " + std::to_string(core.pos.y) + ")";
}

// Game creation gives every tile one building: cores sharing a tile would
// leave the grid pointing at the wrong core once either is destroyed.
// Coordinates are widened so that a footprint at the edge of int32 cannot wrap.
void require_separate_cores(const std::vector<CorePlacement>& cores) {
    std::map<std::pair<int64_t, int64_t>, size_t> owner;  // tile -> index of its core
    for (size_t i = 0; i < cores.size(); ++i) {
        const int64_t x = cores[i].pos.x;
        const int64_t y = cores[i].pos.y;
        for (const auto& tile : {std::pair{x, y}, std::pair{x + 1, y}, std::pair{x, y + 1},
                                 std::pair{x + 1, y + 1}}) {
            const auto [it, fresh] = owner.try_emplace(tile, i);
            if (fresh) continue;
            throw MapLoadError(core_name(i, cores[i]) + " overlaps " +
                               core_name(it->second, cores[it->second]) + " on tile (" +
                               std::to_string(tile.first) + ", " + std::to_string(tile.second) + ")");
        }
    }
}

}  // namespace

LoadedMap decode_map(std::string_view bytes) {
    static constexpr const char* kPrefix = "failed to decode Protobuf message: ";
    LoadedMap map;
    Findings found;
    try {
        decode_map_message(data_view{bytes.data(), bytes.size()}, map, found);
    } catch (const DecodeError& e) {
        throw MapLoadError(kPrefix + e.trail + e.reason);
    } catch (const protozero::exception& e) {
        throw MapLoadError(std::string(kPrefix) + reason_of(e));
    }
    if (found.bad_tile) fault("unknown environment value: " + std::to_string(*found.bad_tile));
    require_full_rows(map.tiles);
    if (!found.core_fault.empty()) fault(found.core_fault);
    require_core_per_team(map.cores);
    require_separate_cores(map.cores);
    return map;
}

LoadedMap load_map(const std::string& path) { return decode_map(read_file(path)); }

}  // namespace tessar
