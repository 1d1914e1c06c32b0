"""What `make run` does: plays the starter bot (team A) against the rusher
(team B) on the default map with the `tessar run` command and prints its
result table. Extra arguments go to `tessar run` (for example --map canyon,
--seed 7 or --json); the replay is written to ./replays/."""
import pathlib
import sys

from tessar_tools import cli

ROOT = pathlib.Path(__file__).resolve().parent.parent
BOTS = ROOT / "examples" / "bots"


def main(argv: list[str]) -> int:
    return cli.main(["run", str(BOTS / "starter"), str(BOTS / "rusher"),
                     "--engine-root", str(ROOT), *argv])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
