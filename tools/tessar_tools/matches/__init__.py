"""One match in a child process, the match log beside its replay, and reading replays."""
