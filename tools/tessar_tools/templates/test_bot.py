"""Checks this bot as the ladder will, then plays it against a bot that does
nothing for a few rounds, with the real engine, under the ladder's
conditions (compiled and hardened, with its time limit per turn), and fails
if any of its units raised an exception or ran out of time.

Run it with:  python -m pytest test_bot.py   (from this directory)

This file is not part of the bot: files named test_*.py are neither checked
nor compiled with it, and the bot cannot import them.

The opponent passes every turn, like the shipped "idle" bot, and resigns
after ROUNDS rounds so that the match is short. Raise ROUNDS to test longer
games; a whole match is 1000 rounds. The replay is kept in pytest's
temporary directory: `tessar replay summary PATH` shows what happened.
"""
import json
import subprocess
import sys
from pathlib import Path

ROUNDS = 20
BOT = Path(__file__).resolve().parent

OPPONENT = f'''
class Player:
    def run(self, controller):
        if controller.get_current_round() == {ROUNDS - 1}:
            controller.resign("the test is over")
'''


def test_the_ladder_accepts_the_bot():
    done = subprocess.run([sys.executable, "-m", "tessar_tools", "check", str(BOT)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr


def test_bot_plays_without_errors(tmp_path):
    opponent = tmp_path / "idle_then_resign"
    opponent.mkdir()
    (opponent / "main.py").write_text(OPPONENT)
    replay = tmp_path / "match.replay26"
    done = subprocess.run(
        [sys.executable, "-m", "tessar_tools", "run", str(BOT), str(opponent),
         "--replay", str(replay), "--json"],
        capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert (result["winner"], result["turns"]) == ("A", ROUNDS)
    # A unit whose turn raises is destroyed, and the engine says so; the
    # command also counts the turns that ran out of time. Lines your bot
    # wrote to sys.stderr start with "[bot ".
    problems = [line for line in done.stderr.splitlines()
                if line.startswith("[runner] ") or ("timed out" in line and not line.startswith("[bot "))]
    assert problems == [], done.stderr
