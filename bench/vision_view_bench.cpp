// Cost of a unit's vision view: writing it (the engine, at a turn's start
// and after each action), decoding it (the team process, as often), and
// answering a read from it, beside the same read executed on the game in
// one process (the same-run baseline).
//
// The board is the largest view there is: a core whose every tile of vision
// holds a conveyor with a builder bot on it; and, on the same board, a
// builder bot in the middle of it. Prints a table and a JSON last line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "calls/call_table.hpp"
#include "calls/execute.hpp"
#include "calls/view/vision_view.hpp"
#include "game.hpp"

namespace tessar {
namespace {

constexpr int32_t kSide = 30;

struct Board {
    Game game;
    EntityId core = kNone;
    EntityId bot = kNone;
    EntityId far_id = kNone;  // an entity the core sees at the edge of its vision
};

EntityId put(Game& game, EntityType kind, Team team, Pos pos, Direction d = Direction::CENTRE) {
    const EntityId id = game.next_id();
    game.entities.insert(id, make_entity(id, kind, team, pos, d));
    if (kind == EntityType::BUILDER_BOT) {
        game.game_map.tile_mut(pos).builder_bot = id;
        game.unit_order.push_back(id);
    } else {
        game.game_map.tile_mut(pos).building = id;
    }
    return id;
}

Board make_board() {
    LoadedMap map;
    for (int32_t y = 0; y < kSide; ++y) map.tiles.emplace_back(kSide, Environment::EMPTY);
    map.cores.push_back({{kSide / 2, kSide / 2}, Team::A});
    map.cores.push_back({{1, 1}, Team::B});
    Board board{Game(map, 1, false)};
    Game& game = board.game;
    board.core = game.game_map.at(kSide / 2, kSide / 2).building;
    const Entity core = *game.entities.get(board.core);
    for (int32_t y = 0; y < kSide; ++y)
        for (int32_t x = 0; x < kSide; ++x) {
            const Pos p{x, y};
            if (!in_vision_of(core, p) || game.game_map.at(x, y).building != kNone) continue;
            put(game, EntityType::CONVEYOR, (x + y) % 2 ? Team::A : Team::B, p, Direction::EAST);
            const EntityId bot = put(game, EntityType::BUILDER_BOT, (x * y) % 3 ? Team::A : Team::B, p);
            if (p == Pos{kSide / 2 - 3, kSide / 2 + 1}) board.bot = bot;
            board.far_id = bot;
        }
    return board;
}

CallRecord record(const char* name, CallArg first = {}) {
    CallRecord call{static_cast<uint16_t>(call_number(name)), {}};
    for (CallArg& arg : call.args) arg.present = false;
    call.args[0] = first;
    return call;
}

CallArg id_arg(EntityId id) {
    CallArg arg{};
    arg.present = true;
    arg.i32 = id;
    return arg;
}

volatile uint64_t sink;

double thread_cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Median over runs of the ns per iteration of f, in batches long enough to
// time, on the thread's CPU clock (other load on the machine does not count).
template <class F>
double ns_per(F f, int iterations) {
    std::vector<double> runs;
    for (int run = 0; run < 9; ++run) {
        const double start = thread_cpu_ns();
        for (int i = 0; i < iterations; ++i) f();
        runs.push_back((thread_cpu_ns() - start) / iterations);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

template <class... Args>
std::string name_of(const char* format, Args... args) {
    char text[96];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

struct Figure {
    std::string name;
    double view_ns;
    double game_ns;  // 0: no baseline
};

}  // namespace
}  // namespace tessar

int main() {
    using namespace tessar;
    Board board = make_board();
    Game& game = board.game;
    std::vector<uint8_t> bytes(kMaxVisionViewBytes);
    std::vector<Figure> figures;

    // The builder bot reads its neighbour; the core, a bot at the edge of its vision.
    const Pos bot_pos = game.entities.get(board.bot)->pos;
    const EntityId neighbour_id = game.game_map.at(bot_pos.x + 1, bot_pos.y).builder_bot;
    struct Subject {
        const char* label;
        EntityId unit;
        EntityId target;
    };
    for (const Subject& subject : {Subject{"core", board.core, board.far_id}, Subject{"builder bot", board.bot, neighbour_id}}) {
        const char* label = subject.label;
        const EntityId unit = subject.unit;
        const size_t size = write_vision_view(game, unit, bytes);
        VisionView view;
        if (!view.assign(std::span(bytes.data(), size))) {
            std::fprintf(stderr, "the %s's view was refused\n", label);
            return 1;
        }
        figures.push_back({name_of("%s view: write (%zu bytes)", label, size),
                           ns_per([&] { sink = write_vision_view(game, unit, bytes); }, 2000), 0});
        figures.push_back({name_of("%s view: assign", label),
                           ns_per([&] { sink = view.assign(std::span(bytes.data(), size)); }, 2000), 0});
        const CallRecord reads[] = {record("get_id"), record("get_entity_type", id_arg(subject.target)),
                                    record("get_position", id_arg(subject.target)), record("get_nearby_tiles"),
                                    record("get_nearby_buildings")};
        for (const CallRecord& call : reads) {
            Answer answer;
            if (!view.answer(call, answer)) {
                std::fprintf(stderr, "the view did not decide %s\n", kCalls[call.method].name);
                return 1;
            }
            const double on_view = ns_per([&] { sink = view.answer(call, answer); }, 20000);
            const double on_game = ns_per([&] { execute_call(game, unit, call, answer); sink = answer.count; }, 20000);
            figures.push_back({name_of("%s: %s", label, kCalls[call.method].name), on_view, on_game});
        }
    }

    std::printf("%-44s %12s %12s %8s\n", "measure", "view ns", "game ns", "ratio");
    for (const Figure& f : figures) {
        if (f.game_ns > 0)
            std::printf("%-44s %12.1f %12.1f %8.2f\n", f.name.c_str(), f.view_ns, f.game_ns, f.view_ns / f.game_ns);
        else
            std::printf("%-44s %12.1f %12s %8s\n", f.name.c_str(), f.view_ns, "", "");
    }
    std::printf("{");
    for (size_t i = 0; i < figures.size(); ++i) {
        const Figure& f = figures[i];
        if (f.game_ns > 0)
            std::printf("%s\"%s\": {\"engine_s\": %.4g, \"baseline_s\": %.4g, \"ratio\": %.4g}", i ? ", " : "",
                        f.name.c_str(), f.view_ns * 1e-9, f.game_ns * 1e-9, f.view_ns / f.game_ns);
        else
            std::printf("%s\"%s ns\": %.1f", i ? ", " : "", f.name.c_str(), f.view_ns);
    }
    std::printf("}\n");
    return 0;
}
