/*
 * Writes the engine's match log as one JSON object per line, appended to the file named at
 * construction. Each event method builds its object as a string from shared pieces (the unit head,
 * the kind, the location fields) and hands it to line(), which adds the newline. Turn times gather
 * in times_ until end_round writes them as one line; the file is flushed only at end_round and
 * interrupted, so earlier lines wait in stdio's buffer.
 */
#include "match_log.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tessar {
namespace {

// Indexed by index(kind), so the order must follow EntityType's indices.
constexpr std::array<const char*, kEntityTypeCount> kKindNames{
    "builder_bot", "conveyor", "splitter", "harvester", "barrier", "core", "gunner", "sentinel", "launcher"};

constexpr const char* cause_name(DeathCause cause) {
    switch (cause) {
        case DeathCause::ERROR: return "error";
        case DeathCause::SHOT: return "shot";
        case DeathCause::SELF_DESTRUCT: return "self_destruct";
        case DeathCause::RESIGNED: return "resigned";
        case DeathCause::DISMANTLED: return "dismantled";
        // UNKNOWN, and any value the switch does not name, are written as "unknown".
        case DeathCause::UNKNOWN: break;
    }
    return "unknown";
}

// A JSON string of UTF-8 text (the engine hands only valid UTF-8 here).
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        // Compared as unsigned, so bytes from 0x80 up (parts of UTF-8 sequences) are copied
        // unchanged rather than escaped.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", u);
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// {"event":"<event>","round":R,"unit":U,"team":"A"
std::string unit_head(const char* event, int32_t round, EntityId unit, Team team) {
    return std::string("{\"event\":\"") + event + "\",\"round\":" + std::to_string(round) +
           ",\"unit\":" + std::to_string(unit) + ",\"team\":\"" + to_text(team) + "\"";
}

std::string kind_field(EntityType kind) { return std::string(",\"kind\":\"") + kKindNames[index(kind)] + "\""; }

// ,"where":"main.py:12 in run","stack":["main.py:30 in run","main.py:12 in search"]
std::string location_fields(const CutShort& turn) {
    std::string out = ",\"where\":";
    // An unknown location is written as JSON null rather than an empty string.
    if (turn.where.empty()) out += "null";
    else append_json_string(out, turn.where);
    out += ",\"stack\":[";
    for (size_t i = 0; i < turn.stack.size(); ++i) {
        // A comma before every element but the first.
        if (i) out += ',';
        append_json_string(out, turn.stack[i]);
    }
    return out + "]";
}

}  // namespace

// Append mode: lines already in the file stay, and each match adds its own after them.
MatchLog::MatchLog(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {
    if (!file_) throw std::runtime_error("cannot open the match log " + path + ": " + std::strerror(errno));
}

MatchLog::~MatchLog() { std::fclose(file_); }

void MatchLog::line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fputc('\n', file_);
}

void MatchLog::stderr_text(int32_t round, EntityId unit, Team team, std::string_view text) {
    std::string out = unit_head("stderr", round, unit, team) + ",\"text\":";
    append_json_string(out, text);
    line(out + "}");
}

void MatchLog::crash(int32_t round, EntityId unit, Team team, EntityType kind, std::string_view stage,
                     std::string_view error, std::string_view traceback) {
    std::string out = unit_head("crash", round, unit, team) + kind_field(kind) + ",\"stage\":";
    append_json_string(out, stage);
    out += ",\"error\":";
    append_json_string(out, error);
    out += ",\"traceback\":";
    append_json_string(out, traceback);
    line(out + "}");
}

void MatchLog::timeout(const CutShort& turn) {
    line(unit_head("timeout", turn.round, turn.unit, turn.team) + kind_field(turn.kind) + location_fields(turn) +
         "}");
}

void MatchLog::interrupted(int32_t round, const CutShort* running) {
    std::string out = "{\"event\":\"interrupted\",\"round\":" + std::to_string(round);
    if (running)
        out += ",\"unit\":" + std::to_string(running->unit) + ",\"team\":\"" + to_text(running->team) + "\"" +
               kind_field(running->kind) + location_fields(*running);
    else
        out += ",\"unit\":null";
    line(out + "}");
    // Flushed at once, since the process may end before the round does.
    std::fflush(file_);
}

void MatchLog::death(int32_t round, const Departure& d) {
    std::string out = unit_head("death", round, d.id, d.team) + kind_field(d.kind) + ",\"cause\":\"" +
                      cause_name(d.cause) + "\",\"by\":" + (d.by == kNone ? "null" : std::to_string(d.by));
    line(out + "}");
}

void MatchLog::turn_time(EntityId unit, std::chrono::nanoseconds used) {
    // One "id":micros, entry per turn; duration_cast truncates, so 153900 ns is written as 153.
    times_ += '"' + std::to_string(unit) + "\":" +
              std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(used).count()) + ',';
}

void MatchLog::end_round(int32_t round) {
    // A round with no turns leaves times_ empty, and "micros" is written as {}.
    if (!times_.empty()) times_.pop_back();  // the last comma
    line("{\"event\":\"turn_times\",\"round\":" + std::to_string(round) + ",\"micros\":{" + times_ + "}}");
    // Cleared so the next round's line holds only its own turns.
    times_.clear();
    std::fflush(file_);
}

}  // namespace tessar
