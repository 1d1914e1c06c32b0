"""Plays one match on the default map and prints the result dictionary."""
import pathlib
import pprint
import sys

import tessar_engine

ROOT = pathlib.Path(__file__).resolve().parent.parent


def main() -> int:
    bot = str(ROOT / "examples" / "bots" / "idle" / "main.py")
    replays = ROOT / "replays"
    replays.mkdir(exist_ok=True)
    result = tessar_engine.run_game(
        bot, bot, str(ROOT), str(ROOT / "maps" / "default.map26"),
        replay=str(replays / "last.replay26"), seed=1,
    )
    pprint.pprint(result, sort_dicts=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
