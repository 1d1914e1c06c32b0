#include "py_convert.hpp"

#include <span>
#include <unordered_map>

#include "../fault.hpp"

namespace tessar {
namespace {

// Keyed by thread state: an entry is found only while its interpreter is current.
thread_local std::unordered_map<PyThreadState*, PyTypeCacheEntry> type_caches;

// Bot-facing EntityType order of the cached members, by engine kind code.
constexpr std::array<int, kEntityTypeCount> kEntityTypeSlot{0, 5, 6, 7, 8, 1, 2, 3, 4};

constexpr const char* kTeamNames[] = {"A", "B"};
constexpr const char* kEnvironmentNames[] = {"EMPTY", "WALL", "ORE_TITANIUM"};
constexpr const char* kResourceNames[] = {"TITANIUM"};
constexpr const char* kDirectionNames[] = {"NORTH", "NORTHEAST", "EAST", "SOUTHEAST", "SOUTH",
                                           "SOUTHWEST", "WEST", "NORTHWEST", "CENTRE"};
constexpr const char* kEntityTypeNames[] = {"BUILDER_BOT", "CORE", "GUNNER", "SENTINEL", "LAUNCHER",
                                            "CONVEYOR", "SPLITTER", "HARVESTER", "BARRIER"};

const PyTypeCacheEntry& current_entry() {
    auto it = type_caches.find(PyThreadState_Get());
    if (it == type_caches.end()) fault("PyTypeCache not initialized for active interpreter");
    return it->second;
}

py::Ref cached(int slot) { return current_entry().objects[slot]; }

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
    entry.objects[slot++] = py::attr(tessar.get(), "Position");
    entry.objects[slot++] = py::attr(tessar.get(), "GameError");
    return entry;
}

void register_type_cache(PyTypeCacheEntry entry) {
    type_caches[PyThreadState_Get()] = std::move(entry);
}

void remove_type_cache() { type_caches.erase(PyThreadState_Get()); }

PyObject* registered_controller_type() {
    auto it = type_caches.find(PyThreadState_Get());
    return it == type_caches.end() ? nullptr : it->second.controller_type.get();
}

py::Ref team_object(int code) { return cached(PyTypeCacheEntry::kTeams + (code == 1 ? 1 : 0)); }

py::Ref direction_object(Direction d) { return cached(PyTypeCacheEntry::kDirections + index(d)); }

py::Ref environment_object(Environment e) {
    const int code = static_cast<int>(e);
    return cached(PyTypeCacheEntry::kEnvironments + (code <= 1 ? code : 2));
}

py::Ref titanium_object() { return cached(PyTypeCacheEntry::kTitanium); }

py::Ref entity_type_object(EntityType kind) {
    return cached(PyTypeCacheEntry::kEntityTypes + kEntityTypeSlot[index(kind)]);
}

py::Ref position_object(int32_t x, int32_t y) {
    PyObject* cls = current_entry().objects[PyTypeCacheEntry::kPosition].get();
    const py::Ref px = py::checked(PyLong_FromLong(x));
    const py::Ref py_ = py::checked(PyLong_FromLong(y));
    PyObject* args[] = {px.get(), py_.get()};
    return py::checked(PyObject_Vectorcall(cls, args, 2, nullptr));
}

py::Ref game_error(std::string_view message) {
    const py::Ref text = py::checked(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    PyObject* cls = PyExc_ValueError;
    if (auto it = type_caches.find(PyThreadState_Get()); it != type_caches.end()) {
        PyObject* error_class = it->second.objects[PyTypeCacheEntry::kGameError].get();
        if (PyType_Check(error_class)) cls = error_class;
    }
    return py::checked(PyObject_CallOneArg(cls, text.get()));
}

}  // namespace tessar
