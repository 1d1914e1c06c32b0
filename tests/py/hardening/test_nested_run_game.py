"""run_game starts a match only from the main interpreter and only when no
match is in progress: a bot that calls the engine itself, or a second call
while a match runs, gets RuntimeError and the real match goes on."""
from engine import IDLE_BOT, ONE_CORE_EACH, ROOT, load_replay, play, run_python, unit_outputs, write_bot, write_map


def test_a_bot_calling_run_game_is_refused_and_the_match_goes_on(tmp_path):
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    # A nested match that started would fail to load its team B (no Player)
    # and end the process with status 11, blaming the real match's opponent.
    invalid = write_bot(tmp_path / "invalid", "VALUE = 1\n")
    caller = write_bot(tmp_path / "caller", f"""
        import tessar_engine

        class Player:
            def run(self, controller):
                if controller.get_current_round() > 1:
                    return
                try:
                    tessar_engine.run_game({str(IDLE_BOT)!r}, {str(invalid)!r}, {str(ROOT)!r},
                                           {str(map_path)!r}, replay={str(tmp_path / "nested.replay26")!r})
                except RuntimeError as error:
                    print("refused:", error)
        """)
    outcome = play(map_path, tmp_path / "match.replay26", player_a=caller)
    assert outcome.status == 0, outcome.stderr
    assert "failed validation" not in outcome.stderr
    assert outcome.result["turns"] == 1000
    assert not (tmp_path / "nested.replay26").exists()
    texts = [text for _, _, text, _ in unit_outputs(load_replay(tmp_path / "match.replay26")) if text]
    assert texts == ["refused: run_game cannot be called from a bot: only the main interpreter may "
                     "start a match\n"] * 2


def test_a_second_match_cannot_start_while_one_is_in_progress(tmp_path):
    """A thread of the main interpreter calls run_game once a bot of the
    running match has started; the bot waits (releasing the lock) until that
    call is over."""
    map_path = write_map(tmp_path / "one.map26", ONE_CORE_EACH)
    started, marker = tmp_path / "first-match-started", tmp_path / "second-call-done"
    waiter = write_bot(tmp_path / "waiter", f"""
        import os, pathlib, time

        class Player:
            def run(self, controller):
                pathlib.Path({str(started)!r}).touch()
                deadline = time.monotonic() + 60
                while not os.path.exists({str(marker)!r}) and time.monotonic() < deadline:
                    time.sleep(0.01)
        """)
    outcome = run_python(f"""
        import json, pathlib, threading, time, tessar_engine

        args = ({str(IDLE_BOT)!r}, {str(IDLE_BOT)!r}, {str(ROOT)!r}, {str(map_path)!r})

        def second():
            while not pathlib.Path({str(started)!r}).exists():
                time.sleep(0.01)
            try:
                tessar_engine.run_game(*args, replay={str(tmp_path / "second.replay26")!r})
            except RuntimeError as error:
                print("second:", error, flush=True)
            pathlib.Path({str(marker)!r}).touch()

        thread = threading.Thread(target=second)
        thread.start()
        result = tessar_engine.run_game({str(waiter)!r}, {str(IDLE_BOT)!r}, {str(ROOT)!r},
                                        {str(map_path)!r}, replay={str(tmp_path / "first.replay26")!r})
        thread.join()
        print(json.dumps(result))
        """)
    assert outcome.status == 0, outcome.stderr
    assert "second: run_game cannot be called while a match is in progress in this process" in outcome.stdout
    assert outcome.result["turns"] == 1000
    assert not (tmp_path / "second.replay26").exists()
