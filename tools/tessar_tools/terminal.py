"""Text from bots, shown on a terminal.

A bot chooses what it prints, the reason it resigns with and the text of
its exceptions; shown raw, an escape sequence in any of them would clear the
organiser's screen, retitle the window, write to the clipboard or draw a
fake standings line. Everything bot-influenced goes through `printable`
before it reaches a terminal (or a log line someone will cat).
"""

from __future__ import annotations


def printable(text: object) -> str:
    """`text` as one line, every character that is not printable written as
    its escape: C0 and C1 controls and DEL, line and paragraph separators,
    the bidirectional overrides that make text read in another order than it
    is, and invisible or unassigned characters that would make two names
    look alike."""
    text = str(text)
    if text.isprintable():
        return text
    return "".join(ch if ch.isprintable() else ch.encode("unicode_escape").decode("ascii") for ch in text)


def printable_lines(text: str) -> list[str]:
    """`text` split at its line ends, each line made printable; no text, no lines."""
    text = text.replace("\r\n", "\n").removesuffix("\n")
    return [printable(line) for line in text.split("\n")] if text else []
