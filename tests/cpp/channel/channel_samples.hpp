// Valid messages of every kind, for the channel's tests and its fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channel/codec.hpp"
#include "channel/region.hpp"

namespace tessar::channel::samples {

// The table sizes the tests hand to every decoder. Each sample request's method (0 to 70) lies
// below methods = 81, and the two-process team cycles its method numbers modulo 81.
inline constexpr TableSizes kTables{.methods = 81, .refusals = 40};

// Built once, on the first call, and returned by reference to every caller: 8472 bytes, each the
// low byte of i * 7, so byte 40 is 280 mod 256 = 24.
inline const std::vector<uint8_t>& view_bytes() {
    static const std::vector<uint8_t> view = [] {
        std::vector<uint8_t> v(8472);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7);
        return v;
    }();
    return view;
}

// One message of each engine kind, with Answer in five forms covering every outcome shown here,
// with and without view bytes, so the mutation test starts from each branch of the codec.
inline std::vector<EngineMessage> engine_messages() {
    const std::vector<uint8_t>& view = view_bytes();
    static const uint8_t value[] = {1, 0, 0, 0, 42, 0, 0, 0};
    return {
        Start{kProtocolVersion, 1, BotMode::PRECOMPILED, 50, 8192, 4 << 20, "/engine/py"},
        TrialLoad{},
        InitUnit{12, 0, 3},
        Turn{12, 3, 2'000'000, view},
        Answer{AnswerOutcome::VALUE, EndReason::SELF_DESTRUCT, 0, value, "", {}},
        Answer{AnswerOutcome::VALUE, EndReason::SELF_DESTRUCT, 0, value, "", view},
        Answer{AnswerOutcome::REFUSAL, EndReason::SELF_DESTRUCT, 7, {}, "Cannot move: the tile is taken", view},
        Answer{AnswerOutcome::INTERNAL_ERROR, EndReason::SELF_DESTRUCT, 0, {}, "unit_order contains unknown id 5", {}},
        Answer{AnswerOutcome::END_TURN, EndReason::RESIGN, 0, {}, "", {}},
        Collect{12},
        EndUnit{12},
        EndAll{},
    };
}

// Arguments are stored in the order given, starting at index 0, and argument_count ends as their
// number; for method 44 that is 3, the last being ABSENT.
inline Request request_of(uint16_t method, std::initializer_list<Argument> arguments, std::string_view text = {}) {
    Request r;
    r.method = method;
    for (const Argument& a : arguments) r.arguments[r.argument_count++] = a;
    r.text = text;
    return r;
}

// Some texts hold multi-byte UTF-8 (a three-byte dash, a four-byte emoji), so decoding meets valid
// multi-byte text as well as ASCII.
inline std::vector<TeamMessage> team_messages() {
    return {
        Loaded{LoadOutcome::OK, ""},
        Loaded{LoadOutcome::VALIDATION_FAILED, "ImportError: No module named 'numpy' \xe2\x80\x94 line 3"},
        UnitReady{true, ""},
        UnitReady{false, "ZeroDivisionError: division by zero"},
        UnitReady{false, "KeyError: 'x'", "[bot A unit 4 r0] hi\n", "KeyError", "Traceback (most recent call last):\n"},
        request_of(0, {}),
        request_of(30, {{ArgTag::POSITION, 0, 4, -2, 0}, {ArgTag::DIRECTION, 0, 0, 0, 0}}),
        request_of(44, {{ArgTag::TURRET_KIND, 8, 0, 0, 0}, {ArgTag::POSITION, 0, 1, 1, 0}, {ArgTag::ABSENT}}),
        request_of(60, {{ArgTag::U64, 0, 0, 0, 1ull << 40}, {ArgTag::U64, 0, 0, 0, 7}}),
        request_of(61, {{ArgTag::I32, 0, -5, 0, 0}, {ArgTag::ENTITY_KIND, 5, 0, 0, 0}}),
        request_of(70, {{ArgTag::TEXT}}, "gg \xf0\x9f\x98\x80"),
        TurnEnd{RunEnd::RETURNED, "round 3: 12 titanium\n", "", ""},
        TurnEnd{RunEnd::INTERRUPTED, "", "", "main.py:3 in run", true},
        TurnEnd{RunEnd::RAISED, "", "[bot A unit 12 r3] oops\n", "Traceback (most recent call last):\n  ...\n"},
        Done{},
    };
}

// Encodes into a buffer of the full box capacity, then shrinks it to the length encode returns.
// The vector then holds exactly the message's bytes, which the tests compare byte for byte with
// what was decoded.
inline std::vector<uint8_t> encoded(const EngineMessage& m) {
    std::vector<uint8_t> out(kBoxCapacity);
    out.resize(encode(m, out));
    return out;
}
inline std::vector<uint8_t> encoded(const TeamMessage& m) {
    std::vector<uint8_t> out(kBoxCapacity);
    out.resize(encode(m, out));
    return out;
}

// Used as the "anything" expectation, so a kind that is valid in no single state still reaches the
// decoder.
inline constexpr KindSet kAllEngineKinds = kinds({Kind::START, Kind::TRIAL_LOAD, Kind::INIT_UNIT, Kind::TURN,
                                                  Kind::ANSWER, Kind::COLLECT, Kind::END_UNIT, Kind::END_ALL});
inline constexpr KindSet kAllTeamKinds =
    kinds({Kind::LOADED, Kind::UNIT_READY, Kind::REQUEST, Kind::TURN_END, Kind::DONE});

}  // namespace tessar::channel::samples
