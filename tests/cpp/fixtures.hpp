// Small boards for rule tests, drawn as text.
//   '.' empty   '#' wall   'o' titanium ore
//   'A' / 'B'  the north-west tile of a core of that team (on empty ground;
//              the other three tiles of the core are drawn as '.')
#pragma once

#include <string>
#include <vector>

#include "entity.hpp"
#include "fault.hpp"
#include "game.hpp"
#include "map/map_loader.hpp"

namespace tessar::testing {

inline LoadedMap board(const std::vector<std::string>& rows) {
    LoadedMap map;
    for (int32_t y = 0; y < static_cast<int32_t>(rows.size()); ++y) {
        std::vector<Environment> row;
        for (int32_t x = 0; x < static_cast<int32_t>(rows[y].size()); ++x) {
            const char c = rows[y][x];
            row.push_back(c == '#' ? Environment::WALL
                          : c == 'o' ? Environment::ORE_TITANIUM
                                     : Environment::EMPTY);
            if (c == 'A' || c == 'B') map.cores.push_back({{x, y}, c == 'A' ? Team::A : Team::B});
        }
        map.tiles.push_back(std::move(row));
    }
    return map;
}

// An open board of the given size with an A core at (0, 0) and a B core in
// the south-east corner.
inline LoadedMap open_board(int32_t width, int32_t height) {
    std::vector<std::string> rows(height, std::string(width, '.'));
    rows[0][0] = 'A';
    rows[height - 2][width - 2] = 'B';
    return board(rows);
}

// Puts an entity straight onto the board, bypassing prices and admission,
// and enters it where the game keeps its kind. Returns its identifier.
inline EntityId place(Game& game, EntityType kind, Team team, Pos pos,
                      Direction direction = Direction::CENTRE) {
    const EntityId id = game.next_id();
    Entity e = make_entity(id, kind, team, pos, direction);
    game.entities.insert(id, e);
    if (kind == EntityType::BUILDER_BOT) {
        game.game_map.tile_mut(pos).builder_bot = id;
    } else if (kind == EntityType::CORE) {
        for (Pos p : {pos, Pos{pos.x + 1, pos.y}, Pos{pos.x, pos.y + 1}, Pos{pos.x + 1, pos.y + 1}})
            game.game_map.tile_mut(p).building = id;
    } else {
        game.game_map.tile_mut(pos).building = id;
    }
    if (is_unit(kind)) game.unit_order.push_back(id);
    if (kind == EntityType::HARVESTER) game.harvesters.push_back(id);
    return id;
}

// The kinds of the events of one round, in order.
inline std::vector<EventKind> event_kinds(const Game& game, size_t turn) {
    std::vector<EventKind> kinds;
    for (const Event& e : game.recorder.turn_events(turn)) kinds.push_back(kind_of(e));
    return kinds;
}

// The message of the internal fault the call raises, or "" when it raises none.
template <typename Call>
std::string fault_text(Call&& call) {
    try {
        call();
    } catch (const Fault& f) {
        return f.what();
    }
    return "";
}

}  // namespace tessar::testing
