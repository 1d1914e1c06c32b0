"""Text from bots, shown on a terminal.

A bot chooses what it prints, the reason it resigns with and the text of
its exceptions; shown raw, an escape sequence in any of them would clear the
organiser's screen, retitle the window, write to the clipboard or draw a
fake standings line. Everything bot-influenced goes through `printable`
before it reaches a terminal (or a log line someone will cat).
"""

from __future__ import annotations

import re

# C0 and C1 controls and DEL, line and paragraph separators, and the
# bidirectional overrides that make text read in another order than it is.
_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\u200e\u200f\u202a-\u202e\u2066-\u2069]")
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escaped(found: re.Match) -> str:
    char = found.group()
    if char in _NAMED:
        return _NAMED[char]
    code = ord(char)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def printable(text: object) -> str:
    """`text` as one line, every control character written as its escape."""
    return _UNSAFE.sub(_escaped, str(text))


def printable_lines(text: str) -> list[str]:
    """`text` split at its line ends, each line made printable; no text, no lines."""
    text = text.replace("\r\n", "\n").removesuffix("\n")
    return [printable(line) for line in text.split("\n")] if text else []
