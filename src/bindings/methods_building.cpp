// Prices, building, spawning and destroying. The seven building kinds share
// one admission test and one build path; a kind's row in the table differs
// only in the kind it names.
#include <array>
#include <string>

#include "../fault.hpp"
#include "../game.hpp"
#include "../game/build.hpp"
#include "method_entry.hpp"
#include "controller.hpp"
#include "controller_rules.hpp"
#include "methods_results.hpp"
#include "py_convert.hpp"

namespace tessar {
namespace {

// ------------------------------------------------------------ the kinds

struct BuildableKind {
    // Exact text that read_build_request compares against the entity_type argument's value. A
    // nullptr here marks a kind that the generic can_build and build report as an unsupported
    // entity type.
    const char* word = nullptr;     // as bots name it in EntityType.value
    // Message that build_checked passes to refuse when the admission test fails. The failed
    // check's reason travels alongside it.
    const char* refusal = nullptr;  // "Cannot build {word}"
};

// Indexed by kind code; kinds a builder bot cannot build have no word.
constexpr std::array<BuildableKind, kEntityTypeCount> kBuildable{{
    {},  // BUILDER_BOT: spawned by a core
    {"conveyor", "Cannot build conveyor"},
    {"splitter", "Cannot build splitter"},
    {"harvester", "Cannot build harvester"},
    {"barrier", "Cannot build barrier"},
    {},  // CORE: placed by the map
    {"gunner", "Cannot build gunner"},
    {"sentinel", "Cannot build sentinel"},
    {"launcher", "Cannot build launcher"},
}};

// Looks up by the kind's code, so the rows of kBuildable must stay in EntityType's code order: the
// conveyor's row sits at the conveyor's code, and so on.
constexpr const BuildableKind& buildable(EntityType kind) { return kBuildable[index(kind)]; }
// Kinds whose info declares a facing are the ones whose named methods take a direction, and whose
// generic build requires extra.
constexpr bool takes_direction(EntityType kind) { return info(kind).facing != Facing::NONE; }

// The one build path: admission, then the operation, under one exclusive
// borrow so nothing can change in between.
EntityId build_checked(ControllerObject& self, EntityType kind, Pos target, Direction d) {
    // Held to the end of the function, across both the test and the build, so the game cannot
    // change between them. Any other borrow attempted meanwhile faults at once.
    auto game = self.game->borrow_mut();
    // The test first runs with no reason text. Only on failure does it run again with `why` to
    // phrase the refusal, against the same unchanged game.
    if (!can_build(*game, self.unit, target, kind, d)) {
        std::string why;
        can_build(*game, self.unit, target, kind, d, &why);
        // refuse throws, so build below is reached only when the test passed.
        refuse(buildable(kind).refusal, std::move(why));
    }
    // build gets exactly the arguments that can_build just approved.
    return build(*game, self.unit, target, kind, d);
}

// A shared borrow is enough because nothing changes. This is the same test build_checked runs, so
// each can_build method and its build method agree.
bool can_build_checked(ControllerObject& self, EntityType kind, Pos target, Direction d) {
    auto game = self.game->borrow();
    return can_build(*game, self.unit, target, kind, d);
}

// Kinds with a facing take (position, direction), the others (position).
Direction direction_arg(EntityType kind, const Args& args) {
    // A kind with no facing declares only position in its row. For it args[1] is never read, and
    // Direction::CENTRE is passed instead.
    return takes_direction(kind) ? args[1].direction : Direction::CENTRE;
}

// One instance per kind, so each table row gets its own function with the kind fixed at compile
// time.
template <EntityType K>
py::Ref can_build_kind(ControllerObject& self, const Args& args) {
    return bool_object(can_build_checked(self, K, args[0].pos, direction_arg(K, args)));
}

template <EntityType K>
py::Ref build_kind(ControllerObject& self, const Args& args) {
    // The new entity's id is returned to the bot as a Python int.
    return int_object(build_checked(self, K, args[0].pos, direction_arg(K, args)));
}

// ---------------------------------------------------------------- prices

int32_t acting_cost_scale(ControllerObject& self) {
    // The shared borrow ends when this function returns, before the caller makes any Python object
    // for the result.
    auto game = self.game->borrow();
    const Entity* unit = find_acting_unit(*game, self.unit);
    // A missing acting unit is an engine fault here, not a refusal, so it reaches method_failed
    // rather than becoming a GameError refusal.
    if (unit == nullptr) fault("unknown unit");
    return game->team(unit->team).cost_scale;
}

py::Ref get_scale_percent(ControllerObject& self, const Args&) {
    // The team's scale times 100, divided by 1000, as a float. For example, a cost_scale of 1250
    // gives 125.0 and one of 1000 gives 100.0.
    return py::checked(PyFloat_FromDouble(acting_cost_scale(self) * 100.0 / 1000.0));
}

template <EntityType K>
py::Ref get_cost(ControllerObject& self, const Args&) {
    // The kind's base_cost and the team's current scale go through price. The builder bot row uses
    // this too, though builder bots come from spawn_builder rather than a build method.
    return py::checked(PyLong_FromLong(price(base_cost(K), acting_cost_scale(self))));
}

// --------------------------------------------- the generic can_build/build

// Sets GameError(message) as the pending exception.
[[noreturn]] void raise_game_error(std::string_view message) {
    // game_error builds the exception instance, and setting it with its own type makes it the
    // pending Python error. ErrorAlreadySet then carries control out with that error already set.
    const py::Ref error = game_error(message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    throw py::ErrorAlreadySet{};
}

[[noreturn]] void raise_game_error(PyObject* message) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(message, &size);
    // A failed conversion has already set its own Python error, for example for a string holding a
    // lone surrogate, and that error propagates as it is.
    if (text == nullptr) throw py::ErrorAlreadySet{};
    raise_game_error(std::string_view(text, static_cast<size_t>(size)));
}

// Replaces the pending exception by GameError("{qualified class name}:
// {message}"), keeping its notes. Exits, interrupts and engine faults are not
// the bot's argument errors and pass unchanged.
[[noreturn]] void rethrow_wrapped(const ControllerObject& self) {
    // May be null; in that case only exits and interrupts are left unwrapped.
    PyObject* internal_error = internal_error_type(self);
    // These three are left pending as they are. Every other error, TypeError and GameError alike,
    // is rewritten below.
    if (PyErr_ExceptionMatches(PyExc_SystemExit) || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
        (internal_error && PyErr_ExceptionMatches(internal_error)))
        throw py::ErrorAlreadySet{};
    // Takes the pending exception and clears it, so the calls below run with no error set.
    const py::Ref caught = py::Ref::steal(PyErr_GetRaisedException());
    const py::Ref qualname = py::checked(PyType_GetQualName(Py_TYPE(caught.get())));
    const py::Ref text = py::checked(PyObject_Str(caught.get()));
    // For a TypeError whose text is "bad value", the message reads "TypeError: bad value". A
    // qualified name also keeps any enclosing class in front.
    const py::Ref message = py::checked(PyUnicode_FromFormat("%U: %U", qualname.get(), text.get()));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(message.get(), &size);
    if (utf8 == nullptr) throw py::ErrorAlreadySet{};
    const py::Ref error = game_error(std::string_view(utf8, static_cast<size_t>(size)));
    // Interned once, on first use, and kept for the rest of the process.
    static PyObject* const notes_name = PyUnicode_InternFromString("__notes__");
    // A __notes__ that is not a list is ignored. A list is copied by slice, so the new error does
    // not share the caught exception's list.
    if (py::Ref notes = py::Ref::steal(PyObject_GetAttr(caught.get(), notes_name))) {
        if (PyList_Check(notes.get())) {
            const py::Ref copy = py::checked(PyList_GetSlice(notes.get(), 0, PyList_GET_SIZE(notes.get())));
            py::check_status(PyObject_SetAttr(error.get(), notes_name, copy.get()));
        }
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // Only a missing attribute means there are no notes.
        PyErr_Clear();  // no notes
    } else {
        // Any other lookup failure takes the place of the wrapped error: its own exception is the
        // one left set.
        throw py::ErrorAlreadySet{};
    }
    // The caught exception is released here. Only its class name, text and notes survive in the
    // GameError.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    throw py::ErrorAlreadySet{};
}

struct BuildRequest {
    // A kind whose word in kBuildable matched the argument.
    EntityType kind;
    // Direction::CENTRE for kinds without a facing; otherwise the direction read from extra.
    Direction direction;
};

// The kind named by entity_type.value and the facing given in extra; raises
// the argument errors, each a GameError starting with the method's name.
BuildRequest read_build_request(const Args& args, const char* method) {
    // The attribute lookup can raise or run Python code. Both callers run this before they borrow
    // the game.
    const py::Ref value = py::attr(args[0].object, "value");
    // Any str subclass passes. Anything else raises a TypeError, which with_wrapped_errors then
    // rewrites as a GameError.
    if (!PyUnicode_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'",
                     Py_TYPE(value.get())->tp_name);
        throw py::ErrorAlreadySet{};
    }
    // extra is an optional parameter, so left out or None both arrive as not present and read as
    // nullptr here.
    PyObject* extra = args[2].present ? args[2].object : nullptr;
    // A linear scan over every kind code. Kinds without a word never match, so naming a core or a
    // builder bot falls through to the unsupported-type error.
    for (int k = 0; k < kEntityTypeCount; ++k) {
        const auto kind = static_cast<EntityType>(k);
        const char* word = buildable(kind).word;
        if (word == nullptr || PyUnicode_CompareWithASCIIString(value.get(), word) != 0) continue;
        // Facing kinds require extra and the others forbid it. For example, gunner with no extra
        // is refused, and barrier with an extra is refused too.
        if (takes_direction(kind)) {
            if (extra == nullptr)
                raise_game_error(std::string(method) + ": direction required for " + word);
            // extract_direction may raise for a bad value; the caller wraps that error as well.
            return {kind, extract_direction(extra)};
        }
        if (extra != nullptr)
            raise_game_error(std::string(method) + ": " + word + " does not take an extra argument");
        return {kind, Direction::CENTRE};
    }
    // %U needs a str object, and the check above guarantees one.
    const py::Ref message = py::checked(
        PyUnicode_FromFormat("%s: unsupported entity type '%U'", method, value.get()));
    raise_game_error(message.get());
}

// Runs a generic method's steps with every error wrapped as a GameError.
template <class Body>
auto with_wrapped_errors(const ControllerObject& self, Body body) {
    // The trys are nested so that the ErrorAlreadySet thrown from the Refusal handler leaves the
    // inner try and is caught by the outer handler. A single try with two handlers would let it
    // escape.
    try {
        try {
            return body();
        } catch (const Refusal& refusal) {
            // A refusal first becomes a pending GameError, then goes through rethrow_wrapped like
            // every other Python error.
            const py::Ref error = refusal_error(refusal);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
            throw py::ErrorAlreadySet{};
        }
    } catch (const py::ErrorAlreadySet&) {
        // Other C++ exceptions are caught by neither handler and pass on to method_entry
        // unchanged.
        rethrow_wrapped(self);
    }
}

py::Ref can_build_any(ControllerObject& self, const Args& args) {
    return bool_object(with_wrapped_errors(self, [&] {
        // The request is read before can_build_checked borrows the game.
        const BuildRequest request = read_build_request(args, "can_build");
        return can_build_checked(self, request.kind, args[1].pos, request.direction);
    }));
}

py::Ref build_any(ControllerObject& self, const Args& args) {
    return int_object(with_wrapped_errors(self, [&] {
        const BuildRequest request = read_build_request(args, "build");
        return build_checked(self, request.kind, args[1].pos, request.direction);
    }));
}

// ----------------------------------------------------- spawning, destroying

py::Ref can_spawn(ControllerObject& self, const Args& args) {
    // A shared borrow, because can_spawn_at only reads.
    auto game = self.game->borrow();
    return bool_object(can_spawn_at(*game, self.unit, args[0].pos));
}

py::Ref spawn_builder(ControllerObject& self, const Args& args) {
    EntityId spawned = kNone;
    {
        auto game = self.game->borrow_mut();
        // The test runs first without a reason. It runs again with `why` only to phrase the
        // refusal, under the same exclusive borrow.
        if (!can_spawn_at(*game, self.unit, args[0].pos)) {
            std::string why;
            can_spawn_at(*game, self.unit, args[0].pos, &why);
            refuse("Cannot spawn", std::move(why));
        }
        spawned = spawn_builder_bot(*game, self.unit, args[0].pos);
    }
    // The Python int is made after the exclusive borrow has ended.
    return int_object(spawned);
}

py::Ref can_destroy(ControllerObject& self, const Args& args) {
    auto game = self.game->borrow();
    return bool_object(can_destroy_at(*game, self.unit, args[0].pos));
}

py::Ref destroy(ControllerObject& self, const Args& args) {
    {
        auto game = self.game->borrow_mut();
        const Pos target = args[0].pos;
        if (!can_destroy_at(*game, self.unit, target)) {
            std::string why;
            can_destroy_at(*game, self.unit, target, &why);
            refuse("Cannot destroy", std::move(why));
        }
        // The building id is read from the tile after the test passed. A tile without one then
        // means the test and the tile disagree, which is treated as an engine fault.
        const EntityId building = game->game_map.tile(target).building;
        if (building == kNone) fault("can_destroy was true but tile had no building");
        // Alive across destroy, so the removal runs inside the DISMANTLED cause scope naming this
        // unit.
        const DeathCauseScope cause(*game, DeathCause::DISMANTLED, self.unit);
        game->destroy(building);
    }
    // Returns a new reference to None.
    return py::Ref::borrow(Py_None);
}

// Shared parameter rows; their names are the keywords the binder accepts.
constexpr Param kPosition{"position", ArgKind::POSITION};
constexpr Param kDirection{"direction", ArgKind::DIRECTION};

// Each row's parameter list sets the positional order and the keyword names; rows without a list
// take no arguments. entity_type and extra are plain objects, so they never take method_entry's
// typed fast paths.
constexpr MethodSpec kMethods[] = {
    {"get_scale_percent", get_scale_percent},
    {"get_conveyor_cost", get_cost<EntityType::CONVEYOR>},
    {"get_splitter_cost", get_cost<EntityType::SPLITTER>},
    {"get_harvester_cost", get_cost<EntityType::HARVESTER>},
    {"get_barrier_cost", get_cost<EntityType::BARRIER>},
    {"get_gunner_cost", get_cost<EntityType::GUNNER>},
    {"get_sentinel_cost", get_cost<EntityType::SENTINEL>},
    {"get_launcher_cost", get_cost<EntityType::LAUNCHER>},
    {"get_builder_bot_cost", get_cost<EntityType::BUILDER_BOT>},
    {"can_build_conveyor", can_build_kind<EntityType::CONVEYOR>, {kPosition, kDirection}},
    {"can_build_splitter", can_build_kind<EntityType::SPLITTER>, {kPosition, kDirection}},
    {"can_build_harvester", can_build_kind<EntityType::HARVESTER>, {kPosition}},
    {"can_build_barrier", can_build_kind<EntityType::BARRIER>, {kPosition}},
    {"can_build_gunner", can_build_kind<EntityType::GUNNER>, {kPosition, kDirection}},
    {"can_build_sentinel", can_build_kind<EntityType::SENTINEL>, {kPosition, kDirection}},
    {"can_build_launcher", can_build_kind<EntityType::LAUNCHER>, {kPosition}},
    {"build_conveyor", build_kind<EntityType::CONVEYOR>, {kPosition, kDirection}},
    {"build_splitter", build_kind<EntityType::SPLITTER>, {kPosition, kDirection}},
    {"build_harvester", build_kind<EntityType::HARVESTER>, {kPosition}},
    {"build_barrier", build_kind<EntityType::BARRIER>, {kPosition}},
    {"build_gunner", build_kind<EntityType::GUNNER>, {kPosition, kDirection}},
    {"build_sentinel", build_kind<EntityType::SENTINEL>, {kPosition, kDirection}},
    {"build_launcher", build_kind<EntityType::LAUNCHER>, {kPosition}},
    {"can_build", can_build_any, {{"entity_type", ArgKind::OBJECT}, kPosition, {"extra", ArgKind::OPTIONAL_OBJECT}}},
    {"build", build_any, {{"entity_type", ArgKind::OBJECT}, kPosition, {"extra", ArgKind::OPTIONAL_OBJECT}}},
    {"can_destroy", can_destroy, {{"building_pos", ArgKind::POSITION}}},
    {"destroy", destroy, {{"building_pos", ArgKind::POSITION}}},
    {"spawn_builder", spawn_builder, {kPosition}},
    {"can_spawn", can_spawn, {kPosition}},
};

// Pairs each row with its own method_entry instance at compile time.
constexpr auto kBound = bound_methods<kMethods>();

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole program.
std::span<const BoundMethod> building_methods() { return kBound; }

}  // namespace tessar
