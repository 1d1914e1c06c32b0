// Per-interpreter cache of the tessar package's objects and of the
// interpreter's Controller class, and the conversions of engine values into
// the package's objects.
#pragma once

#include <array>
#include <string_view>

#include "../vocab.hpp"
#include "py_ref.hpp"

namespace tessar {

// The 26 objects of one interpreter's tessar package, in this order:
// Team.A, Team.B, the nine Directions, the three Environments,
// ResourceType.TITANIUM, the nine EntityTypes (bot-facing order), Position,
// GameError.
struct PyTypeCacheEntry {
    static constexpr int kTeams = 0;
    static constexpr int kDirections = 2;
    static constexpr int kEnvironments = 11;
    static constexpr int kTitanium = 14;
    static constexpr int kEntityTypes = 15;
    static constexpr int kPosition = 24;
    static constexpr int kGameError = 25;
    std::array<py::Ref, 26> objects;
    // The interpreter's own Controller class; none in a trial load.
    py::Ref controller_type;
};

// Imports tessar in the current interpreter and reads the entry; throws
// py::ErrorAlreadySet with the import or attribute error set.
PyTypeCacheEntry build_type_cache();
// Stores the entry under the current thread state, replacing any earlier one.
void register_type_cache(PyTypeCacheEntry entry);
// Drops the current thread state's entry; call with that interpreter current.
void remove_type_cache();
// The Controller class of the current thread state's entry (borrowed), or
// NULL when there is none.
PyObject* registered_controller_type();

// New references to the cached objects of the current interpreter. Without
// an entry they fault with "PyTypeCache not initialized for active interpreter".
py::Ref team_object(int code);
py::Ref direction_object(Direction d);
py::Ref environment_object(Environment e);
py::Ref titanium_object();
py::Ref entity_type_object(EntityType kind);
py::Ref position_object(int32_t x, int32_t y);

// An exception ready to raise: the cached GameError with the message, or a
// ValueError when there is no usable GameError class.
py::Ref game_error(std::string_view message);

}  // namespace tessar
