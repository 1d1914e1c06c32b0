/*
 * Builds a Python dict of rule shapes as offset lists: "vision" maps each unit kind's replay name
 * to the tiles it sees from (0, 0), and "reach" maps each turret kind's name to a dict of its
 * reach offsets, keyed by replay direction code. Every offset is a two-int list [x, y].
 */
#include "rule_shapes.hpp"

#include <array>
#include <string>
#include <vector>

#include "../entity.hpp"
#include "../game/turret.hpp"
#include "../calls/rules/acting_unit.hpp"
#include "../calls/rules/nearby.hpp"
#include "python/py_ref.hpp"

namespace tessar {

namespace {

// The replay's names of the entity kinds (its Entity details fields).
constexpr std::array<const char*, kEntityTypeCount> kReplayKindName{
    "builder_bot", "conveyor", "splitter", "harvester", "barrier", "core", "gunner", "sentinel", "launcher"};

// Each pair goes to the list, which owns it from then on; if building a pair fails, the partly
// filled list is released by its Ref.
py::Ref offset_list(const std::vector<Pos>& offsets) {
    py::Ref list = py::checked(PyList_New(static_cast<Py_ssize_t>(offsets.size())));
    for (size_t i = 0; i < offsets.size(); ++i) {
        PyObject* pair = Py_BuildValue("[ii]", offsets[i].x, offsets[i].y);
        if (!pair) throw py::ErrorAlreadySet{};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list;
}

void set_item(PyObject* dict, const char* key, const py::Ref& value) {
    py::check_status(PyDict_SetItemString(dict, key, value.get()));
}

// Every tile a unit of the kind sees from an anchor at (0, 0), by the same
// test the Controller's queries use.
std::vector<Pos> vision_offsets(EntityType kind) {
    const Entity viewer = make_entity(kNone, kind, Team::A, Pos{0, 0});
    std::vector<Pos> seen;
    // Scans a fixed square of offsets and keeps those that in_vision_of accepts, row by row with y
    // and then x ascending.
    for (int32_t y = -kMaxReach - 1; y <= kMaxReach + 2; ++y)
        for (int32_t x = -kMaxReach - 1; x <= kMaxReach + 2; ++x)
            if (in_vision_of(viewer, Pos{x, y})) seen.push_back({x, y});
    return seen;
}

py::Ref build_shapes() {
    py::Ref reach = py::checked(PyDict_New());
    py::Ref vision = py::checked(PyDict_New());
    for (int k = 0; k < kEntityTypeCount; ++k) {
        const auto kind = static_cast<EntityType>(k);
        // A kind may get a vision entry, a reach entry, both or neither, as is_unit and is_turret
        // decide.
        if (is_unit(kind)) set_item(vision.get(), kReplayKindName[k], offset_list(vision_offsets(kind)));
        if (!is_turret(kind)) continue;
        py::Ref by_facing = py::checked(PyDict_New());
        for (int d = 0; d < kDirectionCount; ++d) {
            const auto facing = static_cast<Direction>(d);
            // Keys are the replay direction codes as decimal text, since PyDict_SetItemString
            // takes a C string key.
            const std::string code = std::to_string(kReplayDirectionCode[d]);
            set_item(by_facing.get(), code.c_str(), offset_list(reach_offsets(facing, kind)));
        }
        set_item(reach.get(), kReplayKindName[k], by_facing);
    }
    py::Ref shapes = py::checked(PyDict_New());
    set_item(shapes.get(), "reach", reach);
    set_item(shapes.get(), "vision", vision);
    return shapes;
}

}  // namespace

// Entry point for Python: any failure inside has already set a Python exception, so NULL is
// returned with it.
PyObject* rule_shapes(PyObject*, PyObject*) {
    try {
        return build_shapes().release();
    } catch (const py::ErrorAlreadySet&) {
        return nullptr;
    }
}

}  // namespace tessar
