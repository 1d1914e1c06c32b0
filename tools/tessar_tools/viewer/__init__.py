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
"""

from __future__ import annotations

import argparse
import base64
import html
import http.server
import json
import re
import sys
import webbrowser
from importlib import resources
from pathlib import Path


from tessar_tools.matchlog import LOG_READ_LIMIT, log_path, parse_line
from tessar_tools.replay import MAX_REPLAY_BYTES, ReplayFileError, decode_replay
from tessar_tools.safe_files import read_regular, replace_file

# In dependency order: each script uses only those before it.
SCRIPTS = ("wire.js", "board.js", "timeline.js", "render.js", "chart.js", "describe.js",
           "matchlog.js", "timechart.js", "unitlog.js", "ui.js")
_PLACEHOLDER = re.compile(r"\{\{(\w+)\}\}")


def _asset(name: str) -> str:
    return resources.files(__package__).joinpath(name).read_text(encoding="utf-8")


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


def page_html(replay_bytes: bytes, title: str, log_records: list[dict] | None = None) -> str:
    """The viewer page for a replay's bytes, with `title` as its heading and
    the match log's records, if any."""
    scripts = "\n".join(_asset(name) for name in SCRIPTS)
    # A script body must not close its own element early.
    if "</script" in scripts.lower():
        raise ValueError("viewer scripts contain a closing script tag")
    values = {
        "title": html.escape(title),
        "style": _asset("viewer.css"),
        "scripts": scripts,
        "replay": base64.b64encode(replay_bytes).decode("ascii"),
        # Base64 keeps bot-written text from ever closing the script element.
        "log": base64.b64encode(json.dumps(log_records or []).encode("utf-8")).decode("ascii"),
    }
    # One pass over the template, so inserted text is never rescanned.
    return _PLACEHOLDER.sub(lambda m: values[m.group(1)], _asset("page.html"))


def default_output(replay_path: str | Path) -> Path:
    """Where the page goes unless told otherwise: beside the replay, as .html."""
    return Path(replay_path).with_suffix(".html")


def write_viewer(replay_path: str | Path, out_path: str | Path | None = None) -> Path:
    """Writes the viewer page for the replay file, with the match log beside
    it when there is one, and returns its path.

    Raises OSError when the replay cannot be read or the page written, and
    ValueError when the file is not a replay.
    """
    replay_path = Path(replay_path)
    data = read_regular(replay_path, MAX_REPLAY_BYTES)
    try:
        replay = decode_replay(data)
    except ReplayFileError as err:
        raise ValueError(f"{replay_path} is not a replay file: {err}") from err
    if not replay.HasField("map"):
        raise ValueError(f"{replay_path} is not a replay file: it holds no map")
    out = Path(out_path) if out_path is not None else default_output(replay_path)
    records = read_log_records(log_path(replay_path))
    # A new file renamed into place: a link waiting at `out` is replaced, not written through.
    replace_file(out, page_html(data, replay_path.name, records).encode("utf-8"))
    return out


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("path", metavar="PATH", help="replay file to view")
    parser.add_argument("--out", metavar="FILE",
                        help="where to write the page (default: beside the replay, with .html)")
    parser.add_argument("--no-open", action="store_true", help="write the page without opening a browser")
    parser.add_argument("--serve", action="store_true",
                        help="serve the page on 127.0.0.1 instead of opening it")
    parser.add_argument("--port", type=int, default=0, help="port for --serve (default: any free port)")


def run(args: argparse.Namespace) -> int:
    try:
        page = write_viewer(args.path, args.out)
    except OSError as err:
        where = f"{err.filename}: " if err.filename else ""
        print(f"tessar replay view: {where}{err.strerror or err}", file=sys.stderr)
        return 1
    except ValueError as err:
        print(f"tessar replay view: {err}", file=sys.stderr)
        return 1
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
