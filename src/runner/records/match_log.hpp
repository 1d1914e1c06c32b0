// The engine's part of a match log: what only the engine knows about each
// unit's turns, one JSON object a line, appended to a file the caller names
// (run_game's `log` keyword). Rounds are numbered from 0, as the bots'
// get_current_round() counts them. Lines are flushed once a round, so a match the process ends
// early keeps every round but its last.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "../../entity.hpp"
#include "../../game.hpp"

namespace tessar {

// A unit's turn (or start) cut short, and where its bot's code was then:
// `where` is "FILE:LINE in FUNCTION" of the innermost frame in the bot's own
// files ("" when unknown), `stack` every frame, outermost first.
struct CutShort {
    int32_t round = 0;
    EntityId unit = kNone;
    Team team = Team::A;
    EntityType kind = EntityType::CORE;
    std::string where;
    std::vector<std::string> stack;
};

class MatchLog {
public:
    // Throws std::runtime_error when the file cannot be opened.
    explicit MatchLog(const std::string& path);
    ~MatchLog();
    MatchLog(const MatchLog&) = delete;
    MatchLog& operator=(const MatchLog&) = delete;

    // What a unit wrote to stderr in one turn (tracebacks aside).
    void stderr_text(int32_t round, EntityId unit, Team team, std::string_view text);
    // A Player() or run that raised: stage "init" or "turn".
    void crash(int32_t round, EntityId unit, Team team, EntityType kind, std::string_view stage,
               std::string_view error, std::string_view traceback);
    void timeout(const CutShort& turn);
    // The process was interrupted in `round`; `running` names the unit whose
    // code it interrupted, null when none was running.
    void interrupted(int32_t round, const CutShort* running);
    void death(int32_t round, const Departure& departure);
    // Kept until end_round, which writes one line with every turn's time.
    void turn_time(EntityId unit, std::chrono::nanoseconds used);
    void end_round(int32_t round);

private:
    void line(const std::string& text);

    std::FILE* file_;
    std::string times_;  // "\"12\":153," per turn of the open round, in microseconds
};

}  // namespace tessar
