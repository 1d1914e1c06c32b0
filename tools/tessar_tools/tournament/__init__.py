"""tessar tournament: round-robin ladders between bots, on this machine's
cores or a Dask cluster, with results in SQLite and optional sandboxing."""

from .command import add_arguments, run

__all__ = ["add_arguments", "run"]
