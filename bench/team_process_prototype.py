"""End to end check of the per-call figure of a team process: a real
sub-interpreter in one process calls `get_id`, which a small C extension
serves by a round trip over shared memory and a futex to a second process
playing the engine.

    .venv/bin/python bench/team_process_prototype.py

This script makes the channel (a sealed memfd), compiles the extension with
the interpreter's own compiler and flags, and starts two processes: the
engine, which answers requests in C without the GIL, and the team, which
creates a sub-interpreter, imports the extension there and times loops of
`get_id()` over the channel against the same extension's `local_get_id()`
(the same call answered in the process: the same-run baseline). Both
processes run once free to use any core and once pinned to one core.
Nothing is asserted: the figures are for reading; the last line is a JSON
object.
"""
from __future__ import annotations

import fcntl
import json
import os
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import textwrap

REGION_BYTES = 1 << 16

EXTENSION_C = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <linux/futex.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

/* One direction of the channel: a sequence the writer raises after filling
   the message, and a flag the reader sets before it sleeps. */
typedef struct {
    _Atomic uint32_t sequence;
    _Atomic uint32_t sleeping;
    char pad[56];
    unsigned char data[4096];
} Mailbox;

typedef struct {
    Mailbox request;
    Mailbox answer;
    _Atomic uint32_t stop;
} Region;

/* The process's one mapping, shared by every interpreter of the process. */
static Region* region;
static uint32_t answers_seen;

static long futex(_Atomic uint32_t* word, int op, uint32_t value) {
    return syscall(SYS_futex, (uint32_t*)word, op, value, NULL, NULL, 0);
}

static void post(Mailbox* box) {
    atomic_fetch_add(&box->sequence, 1);
    /* only the reader clears the flag (as in src/channel's mailbox) */
    if (atomic_load(&box->sleeping)) futex(&box->sequence, FUTEX_WAKE, 1);
}

static uint32_t wait_for(Mailbox* box, uint32_t seen) {
    for (;;) {
        atomic_store(&box->sleeping, 1);
        uint32_t now = atomic_load(&box->sequence);
        if (now != seen) {
            atomic_store(&box->sleeping, 0);
            return now;
        }
        futex(&box->sequence, FUTEX_WAIT, seen);
        atomic_store(&box->sleeping, 0);
    }
}

static PyObject* connect(PyObject* module, PyObject* arg) {
    int fd = PyLong_AsLong(arg);
    if (fd == -1 && PyErr_Occurred()) return NULL;
    if (region) Py_RETURN_NONE;  /* already mapped by another interpreter */
    void* memory = mmap(NULL, sizeof(Region), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) return PyErr_SetFromErrno(PyExc_OSError);
    region = memory;
    answers_seen = atomic_load(&region->answer.sequence);
    Py_RETURN_NONE;
}

/* The engine's loop: answers every request with the unit id it was given,
   until told to stop. Runs without the GIL, as the engine's C++ would. */
static PyObject* serve(PyObject* module, PyObject* arg) {
    long unit = PyLong_AsLong(arg);
    if (unit == -1 && PyErr_Occurred()) return NULL;
    if (!region) return PyErr_Format(PyExc_RuntimeError, "not connected");
    uint32_t seen = atomic_load(&region->request.sequence);
    Py_BEGIN_ALLOW_THREADS
    for (;;) {
        seen = wait_for(&region->request, seen);
        if (atomic_load(&region->stop)) break;
        unsigned char request[8];
        memcpy(request, region->request.data, sizeof request); /* copied before it is read */
        uint32_t length;
        memcpy(&length, request, 4);
        int32_t id = length == 8 ? (int32_t)unit : -1;
        uint32_t answer_length = 12;
        memcpy(region->answer.data, &answer_length, 4);
        memcpy(region->answer.data + 8, &id, 4);
        post(&region->answer);
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

static PyObject* stop(PyObject* module, PyObject* unused) {
    if (!region) return PyErr_Format(PyExc_RuntimeError, "not connected");
    atomic_store(&region->stop, 1);
    post(&region->request);
    Py_RETURN_NONE;
}

/* A Controller's get_id as a team process would make it: a request with no
   argument, the answer's identifier as an int. */
static PyObject* get_id(PyObject* module, PyObject* unused) {
    if (!region) return PyErr_Format(PyExc_RuntimeError, "not connected");
    uint32_t length = 8, kind = 3;
    memcpy(region->request.data, &length, 4);
    memcpy(region->request.data + 4, &kind, 4);
    post(&region->request);
    answers_seen = wait_for(&region->answer, answers_seen);
    int32_t id;
    memcpy(&id, region->answer.data + 8, 4);
    return PyLong_FromLong(id);
}

static PyObject* local_get_id(PyObject* module, PyObject* unused) {
    unsigned char request[8], answer[12];
    uint32_t length = 8;
    memcpy(request, &length, 4);
    int32_t id = 7;
    memcpy(answer + 8, &id, 4);
    memcpy(&id, answer + 8, 4);
    return PyLong_FromLong(id + request[0] - 8);
}

static PyMethodDef methods[] = {
    {"connect", connect, METH_O, NULL},
    {"serve", serve, METH_O, NULL},
    {"stop", stop, METH_NOARGS, NULL},
    {"get_id", get_id, METH_NOARGS, NULL},
    {"local_get_id", local_get_id, METH_NOARGS, NULL},
    {NULL},
};

static PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, NULL},
};

static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "protochannel", NULL, 0, methods, slots};

PyMODINIT_FUNC PyInit_protochannel(void) { return PyModuleDef_Init(&definition); }
"""

ENGINE = textwrap.dedent("""
    import os, sys
    if sys.argv[2] == "pinned":
        os.sched_setaffinity(0, {0})
    import protochannel
    protochannel.connect(int(sys.argv[1]))
    protochannel.serve(7)
    """)

# The team process: the timing runs inside a sub-interpreter, as a unit's
# bot code does; it prints the figures as a JSON line.
UNIT_CODE = textwrap.dedent("""
    import json, time
    import protochannel

    def per_call(f, n=2000):
        best = float("inf")
        for _ in range(15):
            started = time.perf_counter_ns()
            for _ in range(n // 10):
                f(); f(); f(); f(); f(); f(); f(); f(); f(); f()
            best = min(best, (time.perf_counter_ns() - started) / n)
        return best

    assert protochannel.get_id() == 7
    print(json.dumps({"channel_ns": per_call(protochannel.get_id), "local_ns": per_call(protochannel.local_get_id)}),
          flush=True)
    """)

TEAM = textwrap.dedent("""
    import os, sys
    import _xxsubinterpreters as interpreters
    if sys.argv[2] == "pinned":
        os.sched_setaffinity(0, {0})
    import protochannel
    protochannel.connect(int(sys.argv[1]))
    unit = interpreters.create()
    interpreters.run_string(unit, sys.argv[3])
    interpreters.destroy(unit)
    protochannel.stop()
    """)


def build_extension(directory: pathlib.Path) -> None:
    source = directory / "protochannel.c"
    source.write_text(EXTENSION_C)
    config = sysconfig.get_config_vars()
    target = directory / ("protochannel" + config["EXT_SUFFIX"])
    obj = directory / "protochannel.o"
    subprocess.run(config["CC"].split() + config["CFLAGS"].split() + config["CCSHARED"].split()
                   + ["-I" + sysconfig.get_paths()["include"], "-c", str(source), "-o", str(obj)], check=True)
    subprocess.run(config["LDSHARED"].split() + [str(obj), "-o", str(target)], check=True)


def sealed_region() -> int:
    fd = os.memfd_create("team-channel", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    os.ftruncate(fd, REGION_BYTES)
    fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SEAL)
    return fd


def play(directory: pathlib.Path, placement: str) -> dict:
    fd = sealed_region()
    env = {**os.environ, "PYTHONPATH": str(directory)}
    try:
        engine = subprocess.Popen([sys.executable, "-c", ENGINE, str(fd), placement], pass_fds=(fd,), env=env)
        team = subprocess.run([sys.executable, "-c", TEAM, str(fd), placement, UNIT_CODE], pass_fds=(fd,), env=env,
                              capture_output=True, text=True, timeout=300)
        engine.wait(timeout=30)
    finally:
        os.close(fd)
    if team.returncode != 0:
        raise SystemExit(f"team process failed with status {team.returncode}:\n{team.stderr[-2000:]}")
    return json.loads(team.stdout.strip().splitlines()[-1])


def main() -> None:
    figures = {}
    with tempfile.TemporaryDirectory() as scratch:
        directory = pathlib.Path(scratch)
        build_extension(directory)
        for placement, label in (("any", "any core"), ("pinned", "one core")):
            figures[label] = play(directory, placement)
    print("get_id from a sub-interpreter, ns per call: over the channel to another process; answered in the process")
    for label, f in figures.items():
        print(f"  {label:<10}{f['channel_ns']:>10.0f}{f['local_ns']:>10.1f}")
    print(json.dumps({f"get_id over the channel, {label}": {"engine_s": f["channel_ns"] * 1e-9,
                                                           "baseline_s": f["local_ns"] * 1e-9,
                                                           "ratio": f["channel_ns"] / f["local_ns"]}
                      for label, f in figures.items()}))


if __name__ == "__main__":
    main()
