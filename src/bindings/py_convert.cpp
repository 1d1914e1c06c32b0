/*
 * Caches, per Python thread state, the tessar module's enum members, its Position and GameError
 * classes and a few interned attribute names, so turning engine values into Python objects is a
 * lookup rather than an attribute fetch. build_type_cache reads the members in a fixed order, and
 * that order has to agree with the PyTypeCacheEntry slot offsets the converters index by.
 * register_type_cache must store the entry under the current thread state before any converter
 * runs, or current_entry faults. Positions also keeps one Position object per map tile, and drops
 * them all when the map size changes. cached_direction and cached_turret_type match objects by
 * identity, and only when build_type_cache confirmed the members' values.
 */
#include "py_convert.hpp"

#include <span>
#include <utility>
#include <unordered_map>

#include "../fault.hpp"

namespace tessar {
namespace {

// Keyed by thread state: an entry is found only while its interpreter is current.
thread_local std::unordered_map<PyThreadState*, PyTypeCacheEntry> type_caches;

// Bot-facing EntityType order of the cached members, by engine kind code.
constexpr std::array<int, kEntityTypeCount> kEntityTypeSlot{0, 5, 6, 7, 8, 1, 2, 3, 4};

// read_members takes these names in order, so Team's two members fill the first slots and
// Direction's nine follow them.
constexpr const char* kTeamNames[] = {"A", "B"};
constexpr const char* kEnvironmentNames[] = {"EMPTY", "WALL", "ORE_TITANIUM"};
constexpr const char* kResourceNames[] = {"TITANIUM"};
constexpr const char* kDirectionNames[] = {"NORTH", "NORTHEAST", "EAST", "SOUTHEAST", "SOUTH",
                                           "SOUTHWEST", "WEST", "NORTHWEST", "CENTRE"};
constexpr const char* kEntityTypeNames[] = {"BUILDER_BOT", "CORE", "GUNNER", "SENTINEL", "LAUNCHER",
                                            "CONVEYOR", "SPLITTER", "HARVESTER", "BARRIER"};

// Converters reach the cache only through this lookup or find_type_cache; a thread state with no
// registered entry is a fault here.
PyTypeCacheEntry& current_entry() {
    auto it = type_caches.find(PyThreadState_Get());
    if (it == type_caches.end()) fault("PyTypeCache not initialized for active interpreter");
    return it->second;
}

// Interned names make later attribute lookups on x, y and value cheaper.
py::Ref interned(const char* name) { return py::checked(PyUnicode_InternFromString(name)); }

// The offset of the object slot behind cls.name, or 0 when cls.name is not
// a slot holding an object.
Py_ssize_t slot_offset(PyObject* cls, const char* name) {
    // Every failure path returns 0, and 0 doubles as "no usable slot".
    if (!PyType_Check(cls)) return 0;
    const py::Ref descriptor = py::Ref::steal(PyObject_GetAttrString(cls, name));
    if (!descriptor) {
        // A missing attribute only means "no slot", so the pending Python error is cleared rather
        // than left set.
        PyErr_Clear();
        return 0;
    }
    if (!PyObject_TypeCheck(descriptor.get(), &PyMemberDescr_Type)) return 0;
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor.get())->d_member;
    // Only Py_T_OBJECT_EX members count; a slot of any other member type also yields 0.
    return member->type == Py_T_OBJECT_EX ? member->offset : 0;
}

py::Ref cached(int slot) { return current_entry().objects[slot]; }

// Bot-facing EntityType slots of the turret kinds, and their value texts.
constexpr std::array<std::pair<int, EntityType>, 3> kTurretSlots{
    {{2, EntityType::GUNNER}, {3, EntityType::SENTINEL}, {4, EntityType::LAUNCHER}}};
constexpr const char* kTurretValues[] = {"gunner", "sentinel", "launcher"};
constexpr const char* kDirectionValues[] = {"north", "northeast", "east", "southeast", "south",
                                            "southwest", "west", "northwest", "centre"};

// Any failure to read a str value counts as a mismatch, and the Python error is cleared.
bool value_is(PyObject* member, const char* text) {
    const py::Ref value = py::Ref::steal(PyObject_GetAttrString(member, "value"));
    if (!value || !PyUnicode_Check(value.get())) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(value.get(), text) == 0;
}

// This is true only if all nine direction members and the three turret members carry the expected
// value texts. It decides whether identity matching is allowed at all.
bool values_match(const PyTypeCacheEntry& entry) {
    for (int d = 0; d < kDirectionCount; ++d)
        if (!value_is(entry.objects[PyTypeCacheEntry::kDirections + d].get(), kDirectionValues[d])) return false;
    for (size_t i = 0; i < kTurretSlots.size(); ++i)
        if (!value_is(entry.objects[PyTypeCacheEntry::kEntityTypes + kTurretSlots[i].first].get(), kTurretValues[i]))
            return false;
    return true;
}

}  // namespace

PyTypeCacheEntry build_type_cache() {
    PyTypeCacheEntry entry;
    int slot = 0;
    const py::Ref tessar = py::import("tessar");
    auto read_members = [&](const char* class_name, std::span<const char* const> members) {
        const py::Ref cls = py::attr(tessar.get(), class_name);
        for (const char* member : members) entry.objects[slot++] = py::attr(cls.get(), member);
    };
    read_members("Team", kTeamNames);
    read_members("Direction", kDirectionNames);
    read_members("Environment", kEnvironmentNames);
    read_members("ResourceType", kResourceNames);
    read_members("EntityType", kEntityTypeNames);
    // The two classes follow the enum members, in this order, after the last EntityType slot.
    entry.objects[slot++] = py::attr(tessar.get(), "Position");
    entry.objects[slot++] = py::attr(tessar.get(), "GameError");
    entry.name_x = interned("x");
    entry.name_y = interned("y");
    entry.name_value = interned("value");
    // This must run after every member slot has been filled, because it reads the direction and
    // turret slots.
    entry.members_by_identity = values_match(entry);
    PyObject* position = entry.objects[PyTypeCacheEntry::kPosition].get();
    // Both offsets stay 0 unless Position stores x and y in object slots.
    entry.position_x_offset = slot_offset(position, "x");
    entry.position_y_offset = slot_offset(position, "y");
    return entry;
}

void register_type_cache(PyTypeCacheEntry entry) {
    // Registering again for the same thread state replaces the earlier entry.
    type_caches[PyThreadState_Get()] = std::move(entry);
}

void remove_type_cache() { type_caches.erase(PyThreadState_Get()); }

// Unlike current_entry, this returns nullptr instead of faulting when nothing is registered.
PyObject* registered_controller_type() {
    auto it = type_caches.find(PyThreadState_Get());
    return it == type_caches.end() ? nullptr : it->second.controller_type.get();
}

// Team code 1 maps to B, and any other code maps to A.
py::Ref team_object(int code) { return cached(PyTypeCacheEntry::kTeams + (code == 1 ? 1 : 0)); }

py::Ref direction_object(Direction d) { return cached(PyTypeCacheEntry::kDirections + index(d)); }

py::Ref environment_object(Environment e) {
    const int code = static_cast<int>(e);
    // Codes above 1 all map to the third slot. For example, 0 gives EMPTY, 1 gives WALL and 2
    // gives ORE_TITANIUM.
    return cached(PyTypeCacheEntry::kEnvironments + (code <= 1 ? code : 2));
}

py::Ref titanium_object() { return cached(PyTypeCacheEntry::kTitanium); }

py::Ref entity_type_object(EntityType kind) {
    // The engine kind index is mapped through kEntityTypeSlot to the bot-facing member order.
    return cached(PyTypeCacheEntry::kEntityTypes + kEntityTypeSlot[index(kind)]);
}

// The constructor binds to the current thread state's entry and faults if none is registered. A
// change in map size empties the per-tile cache.
Positions::Positions(int32_t width, int32_t height) : entry_(current_entry()) {
    if (entry_.positions_width != width || entry_.positions_height != height) {
        entry_.positions.clear();  // another map: only ever the main interpreter's entry
        entry_.positions_width = width;
        entry_.positions_height = height;
    }
}

py::Ref Positions::at(int32_t x, int32_t y) {
    const int32_t width = entry_.positions_width;
    const bool on_map = x >= 0 && y >= 0 && x < width && y < entry_.positions_height;
    // Tiles are indexed row by row. For example, (3, 2) on a 10-wide map is 2 * 10 + 3 = 23;
    // off-map positions get 0 but are never stored.
    const size_t tile = on_map ? static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x) : 0;
    // A cached object is returned only once the vector has been sized and that tile has been
    // filled.
    if (on_map && tile < entry_.positions.size() && entry_.positions[tile]) return entry_.positions[tile];
    PyObject* cls = entry_.objects[PyTypeCacheEntry::kPosition].get();
    const py::Ref px = py::checked(PyLong_FromLong(x));
    const py::Ref py_ = py::checked(PyLong_FromLong(y));
    PyObject* args[] = {px.get(), py_.get()};
    // The Position class is called with (x, y), and this call may run bot code.
    py::Ref made = py::checked(PyObject_Vectorcall(cls, args, 2, nullptr));
    if (on_map) {
        // Sized on the first position asked for, so a unit that never asks
        // pays nothing; a class call may run bot code, so size after it.
        if (entry_.positions.size() != static_cast<size_t>(width) * static_cast<size_t>(entry_.positions_height))
            entry_.positions.assign(static_cast<size_t>(width) * static_cast<size_t>(entry_.positions_height), py::Ref());
        entry_.positions[tile] = made;
    }
    // Off-map positions are made fresh on every call.
    return made;
}

const PyTypeCacheEntry* find_type_cache() {
    auto it = type_caches.find(PyThreadState_Get());
    return it == type_caches.end() ? nullptr : &it->second;
}

py::Ref game_error(std::string_view message) {
    const py::Ref text = py::checked(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    // This falls back to ValueError when no cache is registered or the cached GameError is not a
    // class.
    PyObject* cls = PyExc_ValueError;
    if (auto it = type_caches.find(PyThreadState_Get()); it != type_caches.end()) {
        PyObject* error_class = it->second.objects[PyTypeCacheEntry::kGameError].get();
        if (PyType_Check(error_class)) cls = error_class;
    }
    // The exception instance is returned, not raised.
    return py::checked(PyObject_CallOneArg(cls, text.get()));
}

bool cached_direction(PyObject* value, Direction& out) {
    const PyTypeCacheEntry* entry = find_type_cache();
    // false here only means the value was not recognised by identity.
    if (!entry || !entry->members_by_identity) return false;
    for (int d = 0; d < kDirectionCount; ++d) {
        if (value == entry->objects[PyTypeCacheEntry::kDirections + d].get()) {
            out = static_cast<Direction>(d);
            return true;
        }
    }
    return false;
}

bool cached_turret_type(PyObject* value, EntityType& out) {
    const PyTypeCacheEntry* entry = find_type_cache();
    if (!entry || !entry->members_by_identity) return false;
    // Only the three turret kinds are matched; any other EntityType member yields false.
    for (const auto& [slot, kind] : kTurretSlots) {
        if (value == entry->objects[PyTypeCacheEntry::kEntityTypes + slot].get()) {
            out = kind;
            return true;
        }
    }
    return false;
}

}  // namespace tessar
