"""Replay viewer: turns a replay file into one self-contained HTML page.

The page embeds the replay's bytes and the scripts that decode and draw it,
so it needs no network and no other file. ``tessar replay view`` and
``python -m tessar_tools.viewer`` write the page and open it in the default
browser, or serve it on 127.0.0.1 with ``--serve``.

The page's round slider runs from 0, the map as loaded, to the number of
recorded rounds; round r shows the board after every event of the r-th
round, with that round's shots, moves, heals, drawings and printed text.

When the match log (``NAME.log.jsonl``) sits beside the replay, the page
embeds it too: the bots, seed and map in the header, markers on the timeline
for crashes, timeouts and deaths, each unit's stderr and tracebacks, and the
time each turn took. Without it the page shows the replay alone.

Given two replays of one map (``tessar replay view A B``), the page shows
them side by side on one slider, marks the first round where they part and
lists both teams' figures with their differences. ``notebook()`` renders the
same page inline in a Jupyter notebook.

The replay is embedded deflated (the page inflates it with the browser's
own decompression), and what units printed apart from it, in deflated
blocks of rounds that the page inflates only when a text of theirs is
shown, so a replay of heavy printers opens about as fast as a quiet one.
The reach and vision shapes the page draws come from the engine's own rules
(``tessar_engine.rule_shapes()``).
"""

from __future__ import annotations

import argparse
import base64
import functools
import html
import http.server
import json
import re
import sys
import webbrowser
import zlib
from dataclasses import dataclass
from importlib import resources
from pathlib import Path

from tessar_tools.matches.matchlog import LOG_READ_LIMIT, log_path, parse_line
from tessar_tools.matches.replay import MAX_REPLAY_BYTES, ReplayFileError, decode_replay
from tessar_tools.safe_files import read_regular, replace_file
from tessar_tools.schema import replay_pb2

# In dependency order: each script uses only those before it. decoding/ turns
# the embedded bytes into boards and stories, drawing/ puts them on canvases,
# panels/ holds the page's text panels and its controls.
SCRIPTS = ("decoding/wire.js", "decoding/board.js", "decoding/texts.js", "decoding/history.js",
           "decoding/timeline.js", "drawing/render.js", "drawing/chart.js", "drawing/hpchart.js",
           "panels/describe.js", "drawing/overlay.js", "panels/summary.js", "drawing/marks.js", "drawing/legend.js",
           "panels/compare.js", "decoding/matchlog.js", "drawing/timechart.js", "panels/unitlog.js", "panels/ui.js")
_PLACEHOLDER = re.compile(r"\{\{(\w+)\}\}")


def _asset(name: str) -> str:
    return resources.files(__package__).joinpath(*name.split("/")).read_text(encoding="utf-8")


# What only the tools write: the match's description on the log's first
# line, its result or failure on the last. The bots can write lines between.
TOOLS_FIRST = ("match",)
TOOLS_LAST = ("result", "failure")


def read_log_records(path: Path) -> list[dict]:
    """The records of a match log, skipping lines that are not one, and the
    tools' own records anywhere but in their places: a bot that writes a
    "match" or "result" line into the log does not name the bots or the
    winner on the page. No log: no records. A log that is a link or a
    special file is not read (OSError)."""
    try:
        content = read_regular(path, LOG_READ_LIMIT)
    except FileNotFoundError:
        return []
    lines = [line for line in content.split(b"\n") if line.strip()]
    records = []
    for index, line in enumerate(lines):
        record = parse_line(line)
        if record is None:
            continue
        if record["event"] in TOOLS_FIRST and index != 0:
            continue
        if record["event"] in TOOLS_LAST and (index == 0 or index != len(lines) - 1):
            continue
        records.append(record)
    return records


@functools.cache
def rule_shapes() -> dict | None:
    """The engine's reach and vision shapes, or None when the engine cannot
    be imported here (the page then draws no vision or attack tiles)."""
    try:
        import tessar_engine
    except ImportError:
        return None
    shapes = getattr(tessar_engine, "rule_shapes", None)
    return shapes() if shapes is not None else None


@dataclass(frozen=True)
class Shown:
    """One replay for the page: its bytes, its heading, its match log and,
    when already decoded, the replay itself."""
    data: bytes
    title: str
    log_records: list[dict] | None = None
    replay: replay_pb2.Replay | None = None


def _json_in_script(value) -> str:
    # "<" never appears raw, so the text cannot close its script element.
    return json.dumps(value).replace("<", "\\u003c")


def _deflated(data: bytes) -> str:
    return base64.b64encode(zlib.compress(data, 1)).decode("ascii")


TEXT_BLOCK_BYTES = 1 << 20


def split_texts(replay: replay_pb2.Replay) -> tuple[bytes, dict, list[str]]:
    """The replay without what the units printed, and that text apart: an
    index ({"blocks": [[first, end], ...] of 0-based rounds, "lengths": per
    round, the UTF-8 length of each output's text in event order}) and each
    block's texts, one after the other in round and event order, deflated,
    in base64. The page inflates a block only when it shows a text of it.
    `replay` is emptied of its texts."""
    lengths, blocks, index_blocks = [], [], []
    block: list[bytes] = []
    first, size = 0, 0
    for number, turn in enumerate(replay.turns):
        sizes = []
        for event in turn.events:
            if event.WhichOneof("event") == "unit_output":
                text = event.unit_output.text.encode("utf-8")
                event.unit_output.ClearField("text")
                sizes.append(len(text))
                block.append(text)
        lengths.append(sizes)
        size += sum(sizes)
        if size >= TEXT_BLOCK_BYTES or number == len(replay.turns) - 1:
            blocks.append(_deflated(b"".join(block)))
            index_blocks.append([first, number + 1])
            block, first, size = [], number + 1, 0
    return replay.SerializeToString(), {"blocks": index_blocks, "lengths": lengths}, blocks


def _embedded(shown: Shown) -> dict[str, str]:
    """The page's parts for one replay: the rest deflated, the texts apart."""
    replay = shown.replay if shown.replay is not None else replay_pb2.Replay.FromString(shown.data)
    rest, index, blocks = split_texts(replay)
    return {"replay": _deflated(rest), "texts_index": _json_in_script(index), "texts": ",".join(blocks)}


def _embedded_log(records: list[dict] | None) -> str:
    # Base64 keeps bot-written text from ever closing the script element.
    return base64.b64encode(json.dumps(records or []).encode("utf-8")).decode("ascii")


def page_html(replay_bytes: bytes, title: str, log_records: list[dict] | None = None, *,
              other: Shown | None = None, start: dict | None = None,
              replay: replay_pb2.Replay | None = None) -> str:
    """The viewer page for a replay's bytes, with `title` as its heading and
    the match log's records, if any; with `other`, a second replay shown
    beside it. `start` ({"round": R, "unit": U}) is the view it opens on
    when its address names none. `replay`, the bytes already decoded, is
    used up by the page (its texts are taken out)."""
    first = _embedded(Shown(replay_bytes, title, log_records, replay))
    second = _embedded(other) if other else {"replay": "", "texts_index": "", "texts": ""}
    scripts = "\n".join(_asset(name) for name in SCRIPTS)
    # A script body must not close its own element early.
    if "</script" in scripts.lower():
        raise ValueError("viewer scripts contain a closing script tag")
    values = {
        "title": html.escape(title),
        "style": _asset("viewer.css"),
        "scripts": scripts,
        "encoding": "deflate",
        "replay": first["replay"],
        "texts_index": first["texts_index"],
        "texts": first["texts"],
        "log": _embedded_log(log_records),
        "encoding_1": "deflate" if other else "",
        "title_1": html.escape(other.title, quote=True) if other else "",
        "replay_1": second["replay"],
        "texts_index_1": second["texts_index"],
        "texts_1": second["texts"],
        "log_1": _embedded_log(other.log_records) if other else "",
        "shapes": _json_in_script(rule_shapes()),
        "start": _json_in_script({k: v for k, v in (start or {}).items() if isinstance(v, int) and not isinstance(v, bool)}),
    }
    # One pass over the template, so inserted text is never rescanned.
    return _PLACEHOLDER.sub(lambda m: values[m.group(1)], _asset("page.html"))


def default_output(replay_path: str | Path) -> Path:
    """Where the page goes unless told otherwise: beside the replay, as .html."""
    return Path(replay_path).with_suffix(".html")


def default_pair_output(first: str | Path, second: str | Path) -> Path:
    """Where the page of two replays goes: beside the first, named after both."""
    first, second = Path(first), Path(second)
    return first.with_name(f"{first.stem}-vs-{second.stem}.html")


def _read_replay(replay_path: Path) -> tuple[bytes, replay_pb2.Replay]:
    data = read_regular(replay_path, MAX_REPLAY_BYTES)
    try:
        replay = decode_replay(data)
    except ReplayFileError as err:
        raise ValueError(f"{replay_path} is not a replay file: {err}") from err
    if not replay.HasField("map"):
        raise ValueError(f"{replay_path} is not a replay file: it holds no map")
    return data, replay


def _shown(replay_path: str | Path) -> tuple[Shown, replay_pb2.Replay]:
    replay_path = Path(replay_path)
    data, replay = _read_replay(replay_path)
    return Shown(data, replay_path.name, read_log_records(log_path(replay_path)), replay), replay


def seeds_differ(first: Shown, second: Shown) -> tuple[object, object] | None:
    """The two seeds when both match logs name one and they differ."""
    def seed(shown: Shown):
        return next((r.get("seed") for r in shown.log_records or [] if r.get("event") == "match"), None)
    a, b = seed(first), seed(second)
    return (a, b) if a is not None and b is not None and a != b else None


def build_page(replay_path: str | Path, other_path: str | Path | None = None,
               start: dict | None = None) -> tuple[str, list[str]]:
    """The page for one replay, or for two side by side, and what the
    reader should be told about the pair (a different seed).

    Raises OSError when a replay cannot be read and ValueError when a file
    is not a replay or the two replays are not of the same map.
    """
    first, first_replay = _shown(replay_path)
    first_map = first_replay.map.SerializeToString(deterministic=True)
    notes = []
    other = None
    if other_path is not None:
        other, other_replay = _shown(other_path)
        if first_map != other_replay.map.SerializeToString(deterministic=True):
            raise ValueError(f"{replay_path} and {other_path} are not replays of the same map")
        seeds = seeds_differ(first, other)
        if seeds:
            notes.append(f"the two matches were played with different seeds ({seeds[0]} and {seeds[1]}):"
                         " they may part for that reason alone")
    return page_html(first.data, first.title, first.log_records, other=other, start=start, replay=first.replay), notes


def write_viewer(replay_path: str | Path, out_path: str | Path | None = None,
                 other_path: str | Path | None = None) -> Path:
    """Writes the viewer page for the replay file (and a second one shown
    beside it), with the match logs beside them when there are some, and
    returns its path.

    Raises OSError when a replay cannot be read or the page written, and
    ValueError when a file is not a replay or two replays are not of the
    same map.
    """
    return _write_page(replay_path, out_path, other_path)[0]


def _write_page(replay_path: str | Path, out_path: str | Path | None,
                other_path: str | Path | None) -> tuple[Path, list[str]]:
    page, notes = build_page(replay_path, other_path)
    if out_path is not None:
        out = Path(out_path)
    elif other_path is not None:
        out = default_pair_output(replay_path, other_path)
    else:
        out = default_output(replay_path)
    # A new file renamed into place: a link waiting at `out` is replaced, not written through.
    replace_file(out, page.encode("utf-8"))
    return out, notes


class NotebookView:
    """A replay page shown inline by Jupyter (anything that calls
    ``_repr_html_``): the page runs in a sandboxed frame of its own."""

    def __init__(self, page: str, height: int = 640) -> None:
        self.page = page
        self.height = height

    def _repr_html_(self) -> str:
        return (f'<iframe srcdoc="{html.escape(self.page, quote=True)}" sandbox="allow-scripts"'
                f' style="width: 100%; height: {int(self.height)}px; border: 0"></iframe>')


def notebook(replay_path: str | Path, other_path: str | Path | None = None, *,
             round: int | None = None, unit: int | None = None, height: int = 640) -> NotebookView:
    """The viewer inline in a notebook: ``notebook("match.replay26")`` as a
    cell's last line shows the match; `other_path` shows a second replay
    beside it; `round` (as ``get_current_round()`` counts) and `unit` choose
    the view it opens on."""
    page, _ = build_page(replay_path, other_path, start={"round": round, "unit": unit})
    return NotebookView(page, height)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("path", metavar="PATH", help="replay file to view")
    parser.add_argument("other", metavar="OTHER", nargs="?",
                        help="a second replay of the same map, shown side by side with the first")
    parser.add_argument("--out", metavar="FILE",
                        help="where to write the page (default: beside the replay, with .html)")
    parser.add_argument("--no-open", action="store_true", help="write the page without opening a browser")
    parser.add_argument("--serve", action="store_true",
                        help="serve the page on 127.0.0.1 instead of opening it")
    parser.add_argument("--port", type=int, default=0, help="port for --serve (default: any free port)")


def run(args: argparse.Namespace) -> int:
    try:
        page, notes = _write_page(args.path, args.out, getattr(args, "other", None))
    except OSError as err:
        where = f"{err.filename}: " if err.filename else ""
        print(f"tessar replay view: {where}{err.strerror or err}", file=sys.stderr)
        return 1
    except ValueError as err:
        print(f"tessar replay view: {err}", file=sys.stderr)
        return 1
    for note in notes:
        print(f"tessar replay view: note: {note}", file=sys.stderr)
    print(f"wrote {page}")
    if args.serve:
        return serve(page, args.port)
    if not args.no_open:
        webbrowser.open(page.resolve().as_uri())
    return 0


def make_server(page: Path, port: int = 0) -> http.server.ThreadingHTTPServer:
    """An HTTP server on 127.0.0.1 that answers / with the page; port 0 picks a free one."""
    body = page.read_bytes()

    class PageHandler(http.server.BaseHTTPRequestHandler):
        def do_GET(self) -> None:
            if self.path not in ("/", "/" + page.name):
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format: str, *args) -> None:  # keep the terminal quiet
            pass

    return http.server.ThreadingHTTPServer(("127.0.0.1", port), PageHandler)


def serve(page: Path, port: int = 0) -> int:
    """Serves the page until interrupted."""
    with make_server(page, port) as server:
        print(f"serving {page.name} at http://127.0.0.1:{server.server_address[1]}/ (Ctrl-C stops)", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tessar_tools.viewer", description="View a replay in the browser.")
    add_arguments(parser)
    return run(parser.parse_args(argv))
