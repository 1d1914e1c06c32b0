"""The player's own commands: a new bot, checking a bot, comparing two bots (and the test that decides it)."""
