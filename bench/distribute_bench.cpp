// Cost of one distribution pass on boards packed with conveyor lines,
// splitters and harvesters, at three sizes. Prints the time per building of
// a pass in steady flow (the fastest pass, which other load on the machine
// disturbs least, and the median) and how it grows with the board.
//
// Board of side n, in blocks eight tiles wide: two columns of stacked cores,
// then six tiles where odd rows are conveyor lines flowing west into the
// cores (the fourth tile a splitter) and even rows are ore covered with
// harvesters feeding the lines on both sides.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <variant>
#include <vector>

#include "game.hpp"
#include "game/distribute.hpp"

namespace tessar {
namespace {

struct Board {
    Game game;
    size_t buildings = 0;
};

EntityId put(Game& game, EntityType kind, Pos pos, Direction d = Direction::CENTRE) {
    const EntityId id = game.next_id();
    game.entities.insert(id, make_entity(id, kind, Team::A, pos, d));
    game.game_map.tile_mut(pos).building = id;
    if (kind == EntityType::HARVESTER) game.harvesters.push_back(id);
    return id;
}

Board make_board(int32_t side) {
    constexpr int32_t kBlock = 8;
    auto core_column = [](int32_t x) { return x % kBlock < 2; };
    LoadedMap map;
    for (int32_t y = 0; y < side; ++y) {
        auto& row = map.tiles.emplace_back(side, Environment::EMPTY);
        for (int32_t x = 0; x < side; ++x)
            if (y % 2 == 0 && !core_column(x)) row[x] = Environment::ORE_TITANIUM;
    }
    for (int32_t x = 0; x + 1 < side; x += kBlock)
        for (int32_t y = 0; y + 1 < side; y += 2)
            map.cores.push_back({{x, y}, (x / kBlock) % 2 == 0 ? Team::A : Team::B});

    Board board{Game(map, 1, false)};
    board.buildings = map.cores.size();
    for (int32_t y = 0; y < side; ++y) {
        for (int32_t x = 0; x < side; ++x) {
            if (core_column(x)) continue;
            if (y % 2 == 0) {
                // Harvesters built at different times are out of step.
                const EntityId id = put(board.game, EntityType::HARVESTER, {x, y});
                board.game.entities.get_mut(id)->production_cooldown = (3 * x + y / 2) % 4;
            } else {
                const EntityType kind =
                    x % kBlock == 5 ? EntityType::SPLITTER : EntityType::CONVEYOR;
                put(board.game, kind, {x, y}, Direction::WEST);
            }
            ++board.buildings;
        }
    }
    return board;
}

// The parts of the round end that distribution depends on.
void tick(Game& game) {
    for (EntityId id : game.harvesters) {
        Entity& h = *game.entities.get_mut(id);
        if (h.production_cooldown > 0) --h.production_cooldown;
    }
    ++game.round;
}

struct Figures {
    size_t buildings;
    double best_ns;    // per building, fastest pass: the least disturbed by other load
    double median_ns;  // per building
    double moves_per_pass;
};

Figures measure(int32_t side) {
    Board board = make_board(side);
    Game& game = board.game;
    // Enough rounds for the lines to fill and every link to be used.
    const int warm_up = 2 * side;
    for (int i = 0; i < warm_up; ++i) {
        game.recorder.new_turn();
        distribute(game);
        tick(game);
    }
    // About the same number of building visits at every size.
    const int rounds = static_cast<int>(std::max<size_t>(40, 2'000'000 / board.buildings));
    std::vector<double> ns;
    ns.reserve(rounds);
    const size_t moves_before = game.recorder.turn_count();
    size_t moves = 0;
    for (int i = 0; i < rounds; ++i) {
        game.recorder.new_turn();
        const auto start = std::chrono::steady_clock::now();
        distribute(game);
        const auto stop = std::chrono::steady_clock::now();
        ns.push_back(std::chrono::duration<double, std::nano>(stop - start).count());
        tick(game);
    }
    for (size_t t = moves_before; t < game.recorder.turn_count(); ++t)
        for (const Event& e : game.recorder.turn_events(t))
            if (const auto* tr = std::get_if<Transfers>(&e)) moves += tr->transfers.size();
    std::sort(ns.begin(), ns.end());
    const double per_building = 1.0 / static_cast<double>(board.buildings);
    return {board.buildings, ns.front() * per_building, ns[ns.size() / 2] * per_building,
            static_cast<double>(moves) / rounds};
}

}  // namespace
}  // namespace tessar

int main() {
    using tessar::Figures;
    std::printf("%10s %6s %12s %14s %12s\n", "buildings", "side", "best ns/bldg", "median ns/bldg",
                "moves/pass");
    std::vector<Figures> results;
    for (int32_t side : {36, 72, 144}) {
        const Figures f = tessar::measure(side);
        results.push_back(f);
        std::printf("%10zu %6d %12.1f %14.1f %12.0f\n", f.buildings, side, f.best_ns, f.median_ns,
                    f.moves_per_pass);
    }
    std::printf("ratio 16k/1k per building: best %.2f, median %.2f (target <= 1.5)\n",
                results.back().best_ns / results.front().best_ns,
                results.back().median_ns / results.front().median_ns);
    return 0;
}
