#include "py_convert.hpp"

#include <span>
#include <utility>
#include <unordered_map>

#include "../../fault.hpp"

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

// The last entry found, so that the calls of one unit's turn look their
// interpreter's entry up without hashing. Entries are map nodes: their
// addresses hold until they are erased, which clears the memo.
thread_local PyThreadState* memo_thread = nullptr;
thread_local PyTypeCacheEntry* memo_entry = nullptr;

PyTypeCacheEntry* lookup_entry() {
    PyThreadState* thread = PyThreadState_Get();
    if (thread == memo_thread) return memo_entry;
    auto it = type_caches.find(thread);
    if (it == type_caches.end()) return nullptr;
    memo_thread = thread;
    memo_entry = &it->second;
    return memo_entry;
}

// Position(x, y) the way the package's own __init__ makes it (a bare
// instance with its two slots set), minus the Python frame: while the class
// is the one the entry was built from, unchanged since (same version tag),
// and called with exactly two positional arguments. Every other call takes
// type's ordinary path, which honours whatever a bot has done to the class.
PyObject* ordinary_type_call(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    const py::Ref tuple = py::Ref::steal(PyTuple_New(positional));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < positional; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    py::Ref keywords;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        keywords = py::Ref::steal(PyDict_New());
        if (!keywords) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[positional + i]) < 0)
                return nullptr;
    }
    return PyType_Type.tp_call(cls, tuple.get(), keywords.get());
}

PyObject* position_call(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    const PyTypeCacheEntry* entry = lookup_entry();
    const bool plain_call = entry && !kwnames && PyVectorcall_NARGS(nargsf) == 2 &&
                            cls == entry->objects[PyTypeCacheEntry::kPosition].get();
    const bool class_unchanged = plain_call && type->tp_version_tag == entry->position_version_tag &&
                                 (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG);
    if (!class_unchanged) return ordinary_type_call(cls, args, nargsf, kwnames);
    PyObject* made = type->tp_alloc(type, 0);
    if (!made) return nullptr;
    char* base = reinterpret_cast<char*>(made);
    *reinterpret_cast<PyObject**>(base + entry->position_x_offset) = Py_NewRef(args[0]);
    *reinterpret_cast<PyObject**>(base + entry->position_y_offset) = Py_NewRef(args[1]);
    return made;
}

// Gives the entry's Position the call above when it is a plain class made
// in Python (object's own __new__, slots found) that nothing else has given
// a call of its own.
void install_position_call(PyTypeCacheEntry& entry) {
    PyObject* cls = entry.objects[PyTypeCacheEntry::kPosition].get();
    if (!entry.position_x_offset || !entry.position_y_offset || !PyType_Check(cls)) return;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || type->tp_new != PyBaseObject_Type.tp_new) return;
    if (type->tp_vectorcall && type->tp_vectorcall != position_call) return;
    if (!PyUnstable_Type_AssignVersionTag(type)) return;
    entry.position_version_tag = type->tp_version_tag;
    type->tp_vectorcall = position_call;
}

void remove_position_call(PyTypeCacheEntry& entry) {
    PyObject* cls = entry.objects[PyTypeCacheEntry::kPosition].get();
    if (!cls || !PyType_Check(cls)) return;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_vectorcall == position_call) type->tp_vectorcall = nullptr;
}

PyTypeCacheEntry& current_entry() {
    PyTypeCacheEntry* entry = lookup_entry();
    if (!entry) fault("PyTypeCache not initialized for active interpreter");
    return *entry;
}

py::Ref interned(const char* name) { return py::checked(PyUnicode_InternFromString(name)); }

// The offset of the object slot behind cls.name, or 0 when cls.name is not
// a slot holding an object.
Py_ssize_t slot_offset(PyObject* cls, const char* name) {
    if (!PyType_Check(cls)) return 0;
    const py::Ref descriptor = py::Ref::steal(PyObject_GetAttrString(cls, name));
    if (!descriptor) {
        PyErr_Clear();
        return 0;
    }
    if (!PyObject_TypeCheck(descriptor.get(), &PyMemberDescr_Type)) return 0;
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor.get())->d_member;
    return member->type == Py_T_OBJECT_EX ? member->offset : 0;
}

py::Ref cached(int slot) { return current_entry().objects[slot]; }

// Bot-facing EntityType slots of the turret kinds, and their value texts.
constexpr std::array<std::pair<int, EntityType>, 3> kTurretSlots{
    {{2, EntityType::GUNNER}, {3, EntityType::SENTINEL}, {4, EntityType::LAUNCHER}}};
constexpr const char* kTurretValues[] = {"gunner", "sentinel", "launcher"};
constexpr const char* kDirectionValues[] = {"north", "northeast", "east", "southeast", "south",
                                            "southwest", "west", "northwest", "centre"};

bool value_is(PyObject* member, const char* text) {
    const py::Ref value = py::Ref::steal(PyObject_GetAttrString(member, "value"));
    if (!value || !PyUnicode_Check(value.get())) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(value.get(), text) == 0;
}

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
    entry.objects[slot++] = py::attr(tessar.get(), "Position");
    entry.objects[slot++] = py::attr(tessar.get(), "GameError");
    entry.name_x = interned("x");
    entry.name_y = interned("y");
    entry.name_value = interned("value");
    entry.members_by_identity = values_match(entry);
    PyObject* position = entry.objects[PyTypeCacheEntry::kPosition].get();
    entry.position_x_offset = slot_offset(position, "x");
    entry.position_y_offset = slot_offset(position, "y");
    return entry;
}

void register_type_cache(PyTypeCacheEntry entry) {
    PyTypeCacheEntry& stored = type_caches[PyThreadState_Get()];
    stored = std::move(entry);
    install_position_call(stored);
}

void remove_type_cache() {
    auto it = type_caches.find(PyThreadState_Get());
    if (it == type_caches.end()) return;
    remove_position_call(it->second);
    type_caches.erase(it);
    memo_thread = nullptr;
    memo_entry = nullptr;
}

PyObject* registered_controller_type() {
    const PyTypeCacheEntry* entry = lookup_entry();
    return entry ? entry->controller_type.get() : nullptr;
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
    const size_t tile = on_map ? static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x) : 0;
    if (on_map && tile < entry_.positions.size() && entry_.positions[tile]) return entry_.positions[tile];
    PyObject* cls = entry_.objects[PyTypeCacheEntry::kPosition].get();
    const py::Ref px = py::checked(PyLong_FromLong(x));
    const py::Ref py_ = py::checked(PyLong_FromLong(y));
    PyObject* args[] = {px.get(), py_.get()};
    py::Ref made = py::checked(PyObject_Vectorcall(cls, args, 2, nullptr));
    if (on_map) {
        // Sized on the first position asked for, so a unit that never asks
        // pays nothing; a class call may run bot code, so size after it.
        if (entry_.positions.size() != static_cast<size_t>(width) * static_cast<size_t>(entry_.positions_height))
            entry_.positions.assign(static_cast<size_t>(width) * static_cast<size_t>(entry_.positions_height), py::Ref());
        entry_.positions[tile] = made;
    }
    return made;
}

const PyTypeCacheEntry* find_type_cache() { return lookup_entry(); }

py::Ref game_error(std::string_view message) {
    const py::Ref text = py::checked(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    PyObject* cls = PyExc_ValueError;
    if (const PyTypeCacheEntry* entry = lookup_entry()) {
        PyObject* error_class = entry->objects[PyTypeCacheEntry::kGameError].get();
        if (PyType_Check(error_class)) cls = error_class;
    }
    return py::checked(PyObject_CallOneArg(cls, text.get()));
}

bool cached_direction(PyObject* value, Direction& out) {
    const PyTypeCacheEntry* entry = find_type_cache();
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
    for (const auto& [slot, kind] : kTurretSlots) {
        if (value == entry->objects[PyTypeCacheEntry::kEntityTypes + slot].get()) {
            out = kind;
            return true;
        }
    }
    return false;
}

}  // namespace tessar
