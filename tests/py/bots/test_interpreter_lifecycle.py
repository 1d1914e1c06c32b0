"""Unit interpreters come and go without leaking: a match where builder bots
are spawned and self-destruct all along keeps a flat memory profile."""
from engine import ONE_CORE_EACH, ROOT, load_replay, play, run_python, unit_outputs, write_bot, write_map



def test_memory_stays_flat_while_units_die_and_are_replaced(tmp_path):
    bot = write_bot(tmp_path / "churn", """
        from tessar import EntityType, Position


        def resident_kib():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * 4


        class Player:
            def __init__(self):
                self.turn = 0

            def run(self, controller):
                if controller.get_entity_type() == EntityType.BUILDER_BOT:
                    controller.self_destruct()
                self.turn += 1
                spot = Position(2, 1)
                if controller.can_spawn(spot):
                    controller.spawn_builder(spot)
                if self.turn in (100, 1000):
                    print("rss", self.turn, resident_kib())
        """)
    replay_path = tmp_path / "r.replay26"
    board = write_map(tmp_path / "b.map26", ONE_CORE_EACH)
    outcome = play(board, replay_path, player_a=bot)
    assert outcome.result["turns"] == 1000, outcome.stderr
    replay = load_replay(replay_path)
    builders = {e.entity_state.entity.id for turn in replay.turns for e in turn.events
                if e.WhichOneof("event") == "entity_state"}
    reports = [text.split() for _, _, text, _ in unit_outputs(replay) if text.startswith("rss")]
    rss = {int(turn): int(kib) for _, turn, kib in reports}
    created = sum(1 for turn in replay.turns[100:] for e in turn.events
                  if e.WhichOneof("event") == "entity_state")
    assert created > 60

    # CPython itself keeps a little memory for every sub-interpreter it ends;
    # the engine may keep no more than that.
    bare = run_python(f"""
        import _xxsubinterpreters as interpreters

        def resident_kib():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * 4

        load = "import sys; sys.path.insert(0, {str(ROOT / 'py')!r}); import tessar"
        for rounds in range(2):
            before = resident_kib()
            for _ in range({created}):
                interpreter = interpreters.create(isolated=False)
                interpreters.run_string(interpreter, load)
                interpreters.destroy(interpreter)
        print(resident_kib() - before)
        """)
    bare_growth = int(bare.stdout.split()[-1])
    engine_growth = rss[1000] - rss[100]
    print(f"{created} unit interpreters created after round 100; RSS at round 100: {rss[100]} KiB, "
          f"at round 1000: {rss[1000]} KiB; bare interpreters grow {bare_growth} KiB")
    assert engine_growth < 1.5 * bare_growth + 4096
