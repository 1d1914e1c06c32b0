// Writes the Replay message with protozero, field by field, into one buffer.
// Zero scalars are left out as proto3 expects; nested messages whose mere
// presence carries meaning (positions, events, a kind's details, turns) are
// written even when they have no fields.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <protozero/pbf_builder.hpp>
#include <protozero/pbf_writer.hpp>

#include "../map/map_loader.hpp"
#include "events.hpp"

namespace tessar {

enum class ReplayTag : protozero::pbf_tag_type {
    map = 1,
    turns = 3,
    winner = 4,
    resign_message = 5,
    win_condition = 6,
};
enum class TurnTag : protozero::pbf_tag_type { events = 1 };

// Opens a nested message, lets fill write its fields, and writes the field
// back as an empty message when fill wrote none: protozero drops an empty
// nested message on close, but here its presence is meaningful.
template <typename Tag, typename ParentTag, typename Fill>
void add_present_message(protozero::pbf_writer& parent, const std::string& buffer,
                         ParentTag tag, Fill&& fill) {
    const std::size_t mark = buffer.size();
    {
        protozero::pbf_builder<Tag> message{parent, tag};
        fill(message);
    }
    if (buffer.size() == mark) parent.add_message(protozero::pbf_tag_type(tag), "", 0);
}

// A unit_output event whose text is stored elsewhere.
struct UnitOutputView {
    EntityId id;
    std::string_view text;
    bool timed_out;
};

// Adds Event messages to one open Turn.
class EventWriter {
public:
    EventWriter(protozero::pbf_builder<TurnTag>& turn, const std::string& buffer)
        : turn_(turn), buffer_(buffer) {}

    void add(const EntityState& event);
    void add(const EntityMoved& event);
    void add(const EntityRemoved& event);
    void add(std::span<const Transfer> transfers);
    void add(const HpChanged& event);
    void add(const TeamStatsPair& event);
    void add(const ActionCooldownSet& event);
    void add(const MoveCooldownSet& event);
    void add(const UnitOutputView& event);
    void add(const IndicatorLine& event);
    void add(const IndicatorDot& event);
    void add(const TurretShot& event);
    void add(const Fired& event);
    void add(const AmmoConverted& event);
    void add(const Healed& event);
    void add(const Built& event);

private:
    protozero::pbf_builder<TurnTag>& turn_;
    const std::string& buffer_;
};

// Writes one Replay message into a buffer: add_map, then add_turn once per
// round in order, then add_result, which is the field order of the file.
class ReplayWriter {
public:
    explicit ReplayWriter(std::string& buffer) : buffer_(buffer), replay_(buffer) {}

    void add_map(const LoadedMap& start);

    // fill(EventWriter&) adds the round's events; an empty round still
    // gives a Turn.
    template <typename FillTurn>
    void add_turn(FillTurn&& fill) {
        add_present_message<TurnTag>(replay_, buffer_, ReplayTag::turns,
                                     [&](protozero::pbf_builder<TurnTag>& turn) {
                                         EventWriter events{turn, buffer_};
                                         fill(events);
                                     });
    }

    void add_result(std::optional<Team> winner, std::string_view win_condition,
                    const std::optional<std::string>& resign_message);

private:
    const std::string& buffer_;
    protozero::pbf_builder<ReplayTag> replay_;
};

}  // namespace tessar
