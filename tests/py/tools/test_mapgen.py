"""Generated maps: fair by construction, checked by the map tool, and
played by every shipped example bot."""

import subprocess
import sys

import pytest

from engine import MAPS, ROOT, play
from tessar_tools.maps import mapgen
from tessar_tools.maps.maptool import main, text_to_map, validate

PACK = sorted(path.stem for path in MAPS.glob("gen-*.map26"))
# test_example_bots plays the starter, the rusher and idle on every shipped
# map, the pack included; the other example bots are played here.
COVERED_ELSEWHERE = {"starter", "rusher", "idle"}
EXAMPLE_BOTS = sorted(path.name for path in (ROOT / "examples" / "bots").iterdir()
                      if (path / "main.py").is_file() and path.name not in COVERED_ELSEWHERE)


def grid_of(text: str) -> list[list[str]]:
    return [list(line) for line in text.splitlines() if line and not line.startswith("//")]


@pytest.mark.parametrize("seed, size, symmetry", [
    (1, None, None), (2, (16, 16), "rotate"), (3, (40, 20), "mirror-x"), (4, (20, 40), "mirror-y"),
    (5, (64, 64), "rotate"), (6, (17, 23), "mirror-x"), (7, (23, 17), "mirror-y"), (8, (17, 17), "rotate"),
])
def test_generated_maps_load_and_are_fair(seed, size, symmetry):
    text = mapgen.generate(seed, size, symmetry)
    tile_map = text_to_map(text)
    found = validate(tile_map)
    assert (found.errors, found.warnings) == ([], [])
    fairness = mapgen.check_map(tile_map, symmetry)
    assert fairness.errors == []
    if size is not None:
        assert (tile_map.width, tile_map.height) == size
    assert sorted(core.team for core in tile_map.cores) == [0, 1]
    assert any(tile == mapgen.ORE_TITANIUM for row in tile_map.rows for tile in row.tiles)
    assert mapgen.generate(seed, size, symmetry) == text  # a seed always gives the same map


def test_seeds_give_different_maps():
    assert len({mapgen.generate(seed, (24, 24), "rotate") for seed in range(10)}) == 10


UNFAIR = [
    ("lopsided ore", "AA...\nAA.o.\n.....\n...BB\n...BB\n", None, "not symmetric"),
    ("wrong symmetry asked", "AA...\nAA...\n.....\n...BB\n...BB\n", "mirror-x", "not mirror-x-symmetric"),
    ("walled-in ore", "AA.....\nAA.....\n.#...#.\n#o#.#o#\n.#...#.\n.....BB\n.....BB\n", None,
     "ore at (1, 3) and 1 more ore tiles cannot be reached from core 1"),
    ("cores cut apart", "AA...\nAA...\n#####\n...BB\n...BB\n", None,
     "core 2 (team B) at (3, 3) cannot be reached from core 1"),
]


@pytest.mark.parametrize("text, symmetry, error", [case[1:] for case in UNFAIR], ids=[c[0] for c in UNFAIR])
def test_the_fairness_check_finds_unfair_maps(text, symmetry, error, tmp_path, capsys):
    fairness = mapgen.check_grid(grid_of(text), symmetry)
    assert any(error in found for found in fairness.errors), fairness.errors
    path = tmp_path / "unfair.map26"
    path.write_bytes(text_to_map(text).SerializeToString())
    argv = ["validate", str(path)] + (["--symmetry", symmetry] if symmetry else [])
    assert main(argv) == 1
    assert error in capsys.readouterr().err


def test_generate_writes_a_valid_map_and_its_text(tmp_path, capsys):
    out, text = tmp_path / "g.map26", tmp_path / "g.txt"
    assert main(["generate", "--seed", "12", "--size", "30x20", "--symmetry", "mirror-y",
                 "--out", str(out), "--text", str(text)]) == 0
    assert capsys.readouterr().out.startswith(f"{out}: 30x20, cores: ")
    assert out.read_bytes() == text_to_map(text.read_text()).SerializeToString()
    assert main(["validate", str(out), "--symmetry", "mirror-y"]) == 0
    assert "symmetry: mirror-y" in capsys.readouterr().out


@pytest.mark.parametrize("size", ["30", "8x8", "65x20", "axb"])
def test_generate_refuses_sizes_it_cannot_make(size, tmp_path):
    done = subprocess.run([sys.executable, "-m", "tessar_tools.maps.maptool", "generate", "--seed", "1",
                           "--size", size, "--out", str(tmp_path / "g.map26")], capture_output=True, text=True)
    assert done.returncode == 2 and "size" in done.stderr
    assert not (tmp_path / "g.map26").exists()


def test_show_and_validate_take_shipped_map_names(capsys, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    assert main(["show", "skirmish"]) == 0
    assert capsys.readouterr().out == "".join(
        line + "\n" for line in (MAPS / "skirmish.txt").read_text().splitlines() if not line.startswith("//"))
    assert main(["validate", PACK[0]]) == 0


def test_the_pack_is_shipped_and_fair():
    assert len(PACK) >= 3
    symmetries = set()
    for name in PACK:
        text = (MAPS / f"{name}.txt").read_text()
        assert (MAPS / f"{name}.map26").read_bytes() == text_to_map(text).SerializeToString()
        fairness = mapgen.check_grid(grid_of(text))
        assert fairness.errors == []
        symmetries |= set(fairness.symmetries)
    assert symmetries == set(mapgen.SYMMETRIES)


@pytest.mark.parametrize("map_name", PACK)
@pytest.mark.parametrize("bot", EXAMPLE_BOTS)
def test_every_example_bot_plays_on_the_pack(map_name, bot, tmp_path):
    """Each example bot against the starter, in seat A on every other map
    and in seat B on the rest."""
    main_file = ROOT / "examples" / "bots" / bot / "main.py"
    starter = ROOT / "examples" / "bots" / "starter" / "main.py"
    seat_a = PACK.index(map_name) % 2 == 0
    a, b = (main_file, starter) if seat_a else (starter, main_file)
    outcome = play(MAPS / f"{map_name}.map26", tmp_path / "m.replay26", player_a=a, player_b=b)
    assert outcome.status == 0, outcome.stderr
    assert "EXC" not in outcome.stdout and outcome.result["turns"] > 0
    assert "Traceback" not in outcome.stderr and "[runner] unit" not in outcome.stderr, outcome.stderr


def test_map_sets_name_the_pack_the_shipped_maps_and_generated_ones(tmp_path):
    from tessar_tools.maps import mapsets

    pack = mapsets.chosen(None, "pack", 0, 1, tmp_path, ROOT, ["default"])
    assert [p.rsplit("/", 1)[1] for p in pack] == [f"{name}.map26" for name in PACK]
    shipped = mapsets.chosen(["extra.map26"], "shipped", 0, 1, tmp_path, ROOT, ["default"])
    assert shipped[0] == "extra.map26" and len(shipped) == 1 + len(PACK) + 3  # canyon, crossroads, skirmish
    assert not any(p.endswith("/default.map26") for p in shipped)
    assert mapsets.chosen(None, None, 0, 1, tmp_path, ROOT, ["default"]) == ["default"]
    made = mapsets.generated(3, 5, tmp_path / "maps")
    assert len(set(made)) == 3 and all(mapgen.check_map(read(path)).errors == [] for path in made)
    contents = [path.read_bytes() for path in made]
    assert [path.read_bytes() for path in mapsets.generated(3, 5, tmp_path / "maps")] == contents
    assert mapsets.generated(1, 6, tmp_path / "other")[0].read_bytes() not in contents


def read(path):
    from tessar_tools.schema import map_pb2

    return map_pb2.Map.FromString(path.read_bytes())


def test_a_tournament_takes_shipped_bot_names_and_generated_maps(tmp_path):
    done = subprocess.run([sys.executable, "-m", "tessar_tools", "tournament", "idle", "other=idle",
                           "--generate", "2", "--trusted", "--workers", "2", "--json"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "tournament"
    generated = sorted(path.name for path in (out / "maps").glob("gen-*.map26"))
    assert len(generated) == 2
    import json

    document = json.loads((out / "results.json").read_text())
    assert sorted({m["map"] for m in document["matches"]}) == sorted(name[:-6] for name in generated)
    assert len(document["matches"]) == 4 and all(m["outcome"] == "played" for m in document["matches"])
