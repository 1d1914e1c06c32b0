// Per-interpreter cache of the tessar package's objects and of the
// interpreter's Controller class, and the conversions of engine values into
// the package's objects.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "../../vocab.hpp"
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
    // The names the argument conversions read, made once per interpreter
    // so that reading a position or a direction allocates nothing.
    py::Ref name_x, name_y, name_value;
    // Where an instance of exactly the package's Position keeps x and y,
    // when they are plain slots (0 otherwise): arguments read them directly.
    Py_ssize_t position_x_offset = 0, position_y_offset = 0;
    // The Position class's version tag when the engine took over its plain
    // two-argument call (0: it did not); any change to the class changes it.
    unsigned int position_version_tag = 0;
    // Whether the cached Direction members and the three turret kinds carry
    // the value texts the conversions map: then an argument that is one of
    // those very objects converts without reading its value.
    bool members_by_identity = false;
    // One shared Position per map tile, made the first time a result names
    // the tile; released with the entry.
    int32_t positions_width = 0, positions_height = 0;
    std::vector<py::Ref> positions;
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

// Positions of the current interpreter for results on a width x height map:
// each on-map tile's Position object is made once (by calling the cached
// class) and then shared, so a result list costs a reference per element.
// Positions are immutable, so sharing them is invisible to bots, save by
// identity. Off-map coordinates get a new object per call. Look it up once
// per call: it holds the entry of the interpreter current at construction.
class Positions {
public:
    Positions(int32_t width, int32_t height);
    py::Ref at(int32_t x, int32_t y);

private:
    PyTypeCacheEntry& entry_;
};

// The interned attribute names of the current interpreter, or nullptr when
// it has no entry (the conversions then read attributes by C string).
const PyTypeCacheEntry* find_type_cache();

// The direction or turret kind an argument stands for when it is one of the
// current interpreter's cached members (see members_by_identity); false for
// any other object, which the general conversion reads by its value.
bool cached_direction(PyObject* value, Direction& out);
bool cached_turret_type(PyObject* value, EntityType& out);

// An exception ready to raise: the cached GameError with the message, or a
// ValueError when there is no usable GameError class.
py::Ref game_error(std::string_view message);

}  // namespace tessar
