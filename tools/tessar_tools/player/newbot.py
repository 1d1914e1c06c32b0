"""``tessar new DIR``: starts a bot directory from the starter template.

The new directory holds the shipped starter bot's commented and annotated
``main.py`` and ``test_bot.py``, a test that checks the bot as the ladder
does and plays it against a do-nothing opponent for a few rounds with the
real engine, under the ladder's conditions. It then says where the guide is.
"""

from __future__ import annotations

import argparse
from pathlib import Path

from tessar_tools.matches import match

TEMPLATE_TEST = Path(__file__).resolve().parents[1] / "templates" / "test_bot.py"
TEMPLATE_BOT = match.EXAMPLE_BOTS_DIR / "starter"
GUIDE = Path("docs") / "README.md"  # installed with the engine root
GUIDE_ONLINE = "docs/README.md in the tessar source tree"


def add_command(commands: argparse._SubParsersAction) -> None:
    new = commands.add_parser(
        "new", help="start a new bot directory from the starter template",
        description="Writes DIR/main.py (the commented starter bot) and DIR/test_bot.py "
                    "(plays it against a do-nothing bot for a few rounds). DIR must not exist.",
    )
    new.add_argument("directory", type=Path, metavar="DIR", help="the bot directory to create")
    new.add_argument("--engine-root", type=Path, metavar="DIR",
                     help="engine root whose starter bot to copy (found as for tessar run)")
    new.set_defaults(handler=run)


def run(args: argparse.Namespace) -> int:
    engine_root = match.find_engine_root(args.engine_root)
    starter = engine_root / TEMPLATE_BOT / match.BOT_MAIN_FILE
    files = {match.BOT_MAIN_FILE: starter.read_text(encoding="utf-8"),
             TEMPLATE_TEST.name: TEMPLATE_TEST.read_text(encoding="utf-8")}
    directory: Path = args.directory
    try:
        directory.mkdir(parents=True)  # refuses an existing directory or file
    except FileExistsError:
        raise match.MatchError(f"{directory} already exists; give a new directory") from None
    for name, text in files.items():
        (directory / name).write_text(text, encoding="utf-8")
    guide = engine_root / GUIDE
    print(f"wrote {directory / match.BOT_MAIN_FILE} and {directory / TEMPLATE_TEST.name}\n"
          f"play it:  tessar run {directory} idle\n"
          f"check it: tessar check {directory}      (would the ladder accept it?)\n"
          f"test it:  python -m pytest {directory}\n"
          f"types:    mypy {directory / match.BOT_MAIN_FILE}\n"
          f"guide:    {guide if guide.is_file() else GUIDE_ONLINE}")
    return 0
