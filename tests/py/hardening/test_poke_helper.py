"""The test-only memory helper does what the tests of a taken-over team
process rely on: any object's address, and reads and writes of the
process's own memory, in the main interpreter and in a sub-interpreter."""
from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

from poke_build import build_poke_module


@pytest.fixture(scope="module")
def poke_dir(tmp_path_factory):
    try:
        return build_poke_module(tmp_path_factory.mktemp("poke"))
    except subprocess.CalledProcessError as error:
        pytest.fail(f"building tessar_poke failed:\n{error.stdout}\n{error.stderr}")


def run(poke_dir, code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, cwd=poke_dir, timeout=60)


def test_reads_and_writes_its_own_memory(poke_dir):
    done = run(poke_dir, """
        import sys, tessar_poke
        buffer = bytearray(b"abcdef")
        head = tessar_poke.address_of(buffer)
        assert head == id(buffer)
        # A bytearray's storage: its ob_start field, after refcount, type, size, alloc, bytes.
        data = int.from_bytes(tessar_poke.read(head + 40, 8), sys.byteorder)
        assert tessar_poke.read(data, 6) == b"abcdef"
        tessar_poke.write(data + 1, b"XY")
        assert buffer == bytearray(b"aXYdef")
        assert tessar_poke.region() is None
        assert tessar_poke.wake(data) == 0  # nobody waits on it
        print("ok")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_loads_in_a_sub_interpreter_with_its_own_gil(poke_dir):
    done = run(poke_dir, """
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create()
        interpreters.run_string(interpreter, "import tessar_poke; assert tessar_poke.read(tessar_poke.address_of(None), 0) == b''")
        print("ok")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


@pytest.mark.parametrize("call, error", [
    ("tessar_poke.read(0)", "TypeError"),
    ("tessar_poke.read(0, -1)", "ValueError"),
    ("tessar_poke.read(-1, 1)", "OverflowError"),
    ("tessar_poke.write(0, 5)", "TypeError"),
])
def test_wrong_arguments_raise(poke_dir, call, error):
    done = run(poke_dir, f"""
        import tessar_poke
        try:
            {call}
        except Exception as e:
            print(type(e).__name__)
    """)
    assert done.stdout.strip() == error, done.stderr
