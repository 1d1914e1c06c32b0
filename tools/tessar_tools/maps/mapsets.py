"""Sets of maps to play a series on: the shipped ones, the shipped pack of
generated maps, or maps generated for the occasion from the series' seed."""

from __future__ import annotations

import argparse
import hashlib
from pathlib import Path

from tessar_tools.maps import mapgen
from tessar_tools.maps.maptool import text_to_map
from tessar_tools.matches import match
from tessar_tools.safe_files import replace_file

PACK_PREFIX = "gen-"
MAP_SETS = ("pack", "shipped")
GENERATED_DIR = "maps"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--maps", dest="map_set", choices=MAP_SETS,
                        help="play on a set of shipped maps: 'pack' the generated pack (maps/gen-*), "
                             "'shipped' every shipped map, hand-made and generated")
    parser.add_argument("--generate", type=match.unsigned_argument, default=0, metavar="K",
                        help="also play on K maps generated from the seed (written to the output "
                             "directory's maps/)")


def shipped(engine_root: Path, which: str) -> list[Path]:
    """The shipped maps of a set, by name; default.map26 is a copy of another and left out."""
    folder = engine_root / match.MAPS_DIR
    found = sorted(path for path in folder.glob(f"*{match.MAP_SUFFIX}") if path.stem != "default")
    if which == "pack":
        found = [path for path in found if path.stem.startswith(PACK_PREFIX)]
    return found


def generated(count: int, seed: int, folder: Path) -> list[Path]:
    """`count` maps generated from `seed`, written into `folder`; the same
    seed writes the same files, so a resumed series finds them unchanged."""
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for index in range(count):
        map_seed = int.from_bytes(hashlib.sha256(f"{seed}/{index}".encode()).digest()[:4], "big") % 1_000_000
        path = folder / f"{PACK_PREFIX}{map_seed}{match.MAP_SUFFIX}"
        content = text_to_map(mapgen.generate(map_seed)).SerializeToString()
        if path.is_symlink() or not path.is_file() or path.read_bytes() != content:
            replace_file(path, content)  # a link waiting there is replaced, not written through
        paths.append(path)
    return paths


def chosen(given: list[str] | None, map_set: str | None, generate: int, seed: int, out: Path,
           engine_root: Path, default: list[str]) -> list[str]:
    """The maps of a series, as --map arguments: those given, the set's and
    the generated ones; `default` when none of them is asked for."""
    maps = list(given or [])
    if map_set is not None:
        maps += [str(path) for path in shipped(engine_root, map_set)]
    if generate:
        maps += [str(path) for path in generated(generate, seed, out / GENERATED_DIR)]
    return maps or default
