"""Build of the kelbrac distribution: the pure-Python package ``kelbrac`` plus the
native module ``kelbracLib``, compiled by the project's CMake build.

    python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation .

The CMake tree is build/wheel (kept between installs, so a reinstall only
rebuilds what changed).  Environment:

    KELBRAC_BUILD_JOBS   parallel compile jobs (default 2)
    KELBRAC_CMAKE_ARGS   extra arguments for the CMake configure step
"""

import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
CMAKE_BUILD_DIR = ROOT / "build" / "wheel"


class CMakeExtension(Extension):
    """An extension module that CMake builds (no sources for setuptools to compile)."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def run(self):
        if shutil.which("cmake") is None:
            raise RuntimeError(
                "cmake is needed to build kelbracLib (Debian: apt-get install cmake g++ "
                "libhdf5-dev pybind11-dev python3-dev; or run scripts/setup.sh)"
            )
        super().run()

    def build_extension(self, ext):
        build_dir = CMAKE_BUILD_DIR
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKELBRAC_BUILD_BENCH=OFF",
            "-DKELBRAC_BUILD_TESTS=OFF",
            f"-DPython_EXECUTABLE={_base_python()}",
        ] + shlex.split(os.environ.get("KELBRAC_CMAKE_ARGS", ""))
        jobs = os.environ.get("KELBRAC_BUILD_JOBS", "2")
        build = ["cmake", "--build", str(build_dir), "--target", ext.target, f"-j{jobs}"]
        for cmd in (configure, build):
            self.announce(" ".join(cmd), level=2)
            subprocess.run(cmd, check=True, cwd=ROOT)

        built = sorted(build_dir.glob(f"{ext.name}*.so"), key=lambda p: p.stat().st_mtime)
        suffix = self.get_ext_filename(ext.name)[len(ext.name):]
        matching = [p for p in built if p.name == ext.name + suffix]
        if not matching:
            found = ", ".join(p.name for p in built) or "nothing"
            raise RuntimeError(
                f"CMake did not produce {ext.name}{suffix} in {build_dir} (found: {found}); "
                "the module must be built for the interpreter that runs this install"
            )
        dest = Path(self.get_ext_fullpath(ext.name))
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(matching[-1], dest)
        os.chmod(dest, 0o755)


def _base_python():
    """The interpreter whose headers the module is built against (a venv's base python)."""
    exe = Path(getattr(sys, "_base_executable", None) or sys.executable)
    return str(exe.resolve())


setup(
    ext_modules=[CMakeExtension("kelbracLib", target="kelbracLib")],
    cmdclass={"build_ext": CMakeBuild},
)
