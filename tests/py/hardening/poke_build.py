"""Builds the test-only memory helper (`tessar_poke`) once per test session,
apart from the engine's own build."""
from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[3]


def build_poke_module(build_dir: pathlib.Path) -> pathlib.Path:
    """Configures a build with only the helper and returns the folder holding
    the module. Raises subprocess.CalledProcessError with the build's output."""
    bin_dir = pathlib.Path(sys.executable).parent
    cmake = shutil.which("cmake", path=str(bin_dir)) or shutil.which("cmake")
    ninja = shutil.which("ninja", path=str(bin_dir)) or shutil.which("ninja")
    if not cmake or not ninja:
        raise FileNotFoundError("cmake and ninja are needed to build the memory helper")
    subprocess.run([cmake, "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={ninja}", f"-DPython_EXECUTABLE={sys.executable}",
                    "-DTESSAR_MODULE=OFF", "-DTESSAR_TEST_HELPERS=ON"],
                   check=True, capture_output=True, text=True)
    subprocess.run([cmake, "--build", str(build_dir), "--target", "tessar_poke"],
                   check=True, capture_output=True, text=True)
    return build_dir
