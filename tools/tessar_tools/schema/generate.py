"""Regenerates the schema modules of this package from the .proto files.

    python -m tessar_tools.schema.generate PROTO_DIR OUT_DIR

protoc writes sibling imports as top-level ones (``import map_pb2``), which
only work with OUT_DIR itself on sys.path; they are rewritten as relative
imports so the modules load as ``tessar_tools.schema.*_pb2``.
"""

import argparse
import re
from pathlib import Path

SCHEMA_FILES = ("map.proto", "replay.proto")

_SIBLING_IMPORT = re.compile(r"^import (\w+_pb2) as (\w+)$", re.MULTILINE)


def make_imports_relative(source: str) -> str:
    return _SIBLING_IMPORT.sub(r"from . import \1 as \2", source)


def generate(proto_dir: Path, out_dir: Path) -> list[Path]:
    """Runs protoc on the schema files; returns the modules written."""
    from grpc_tools import protoc  # build-time dependency only

    proto_dir, out_dir = Path(proto_dir), Path(out_dir)
    args = ["protoc", f"-I{proto_dir}", f"--python_out={out_dir}"]
    args += [str(proto_dir / name) for name in SCHEMA_FILES]
    if protoc.main(args) != 0:
        raise RuntimeError(f"protoc failed on {proto_dir}")
    modules = [out_dir / (Path(name).stem + "_pb2.py") for name in SCHEMA_FILES]
    for module in modules:
        module.write_text(make_imports_relative(module.read_text()))
    return modules


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("proto_dir", type=Path)
    parser.add_argument("out_dir", type=Path)
    args = parser.parse_args(argv)
    for module in generate(args.proto_dir, args.out_dir):
        print(f"wrote {module}")


if __name__ == "__main__":
    main()
