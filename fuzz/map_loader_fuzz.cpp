// libFuzzer target for the map decoder: any input either loads a map that
// game creation can use, or fails with a load error or a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fault.hpp"
#include "map/map_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tessar;
    try {
        const LoadedMap map = decode_map({reinterpret_cast<const char*>(data), size});
        // What the loader promises to game creation.
        bool has_core[kTeamCount] = {};
        for (const CorePlacement& core : map.cores) has_core[index(core.team)] = true;
        if (!has_core[0] || !has_core[1]) __builtin_trap();
        for (const auto& row : map.tiles) {
            if (row.size() < map.tiles[0].size()) __builtin_trap();
            for (const Environment env : row) {
                if (static_cast<size_t>(env) >= kEnvironmentText.size()) __builtin_trap();
            }
        }
    } catch (const MapLoadError&) {
    } catch (const Fault&) {
    }
    return 0;
}
