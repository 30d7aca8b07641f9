# SPDX-License-Identifier: MIT
"""The cutflt extension, compiled from the format core.

The core's sources are outside this folder: in a source tree they are at
../src/format (with the headers they include); an sdist made here carries a
copy under core/. Everything the extension compiles is listed below.
"""
import os
import platform
import re
import shutil

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))

# What the extension takes from the tree: the format core (its sources as
# the CMake build lists them), the locale's lead bytes (the path rule's
# predicate on Linux), the host-file helper (files opened and read as every
# host does), the kernel's default palette colours and the headers these
# include.
PLATFORM_SOURCES = ["src/platform/posix/lead_bytes.cpp", "src/platform/posix/host_file.cpp"]
CORE_FOLDERS = ["src/format", "src/filter", "src/platform/posix", "include/cutflt", "kernel/include"]
CORE_FILES = ["kernel/default_palette.h", "CMakeLists.txt"]
# The wide row decoders are built for their instruction sets; the decoder
# runs each only on a CPU that has it.
X86 = platform.machine().lower() in ("x86_64", "amd64", "i386", "i486", "i586", "i686", "x86")
SOURCE_FLAGS = {
    "src/format/unpack_wide_sse2.cpp": ["-msse2"] if X86 else [],
    "src/format/unpack_wide_avx2.cpp": ["-mavx2"] if X86 else [],
}


def core_root():
    for root in (os.path.join(HERE, "core"), os.path.dirname(HERE)):
        if os.path.exists(os.path.join(root, "src", "format", "cut_image.h")):
            return root
    raise SystemExit(
        "cutflt: the format core (src/format) is not here: build the package from the whole "
        "source tree (pip install ./python), or from an sdist made there"
    )


ROOT = core_root()


def format_sources():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        listed = re.search(r"set\(CUT_FORMAT_SOURCES\s+([^)]*)\)", cmake.read()).group(1)
    return listed.split()


CORE_SOURCES = format_sources() + PLATFORM_SOURCES


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        return re.search(r"project\(cutflt VERSION ([0-9.]+)", cmake.read()).group(1)


class BuildExt(build_ext):
    """Compiles the sources that need their own instruction-set flags apart."""

    def build_extension(self, ext):
        for source, flags in SOURCE_FLAGS.items():
            path = relative(source)
            if path in ext.sources:
                ext.sources.remove(path)
                ext.extra_objects += self.compiler.compile(
                    [path],
                    output_dir=self.build_temp,
                    include_dirs=ext.include_dirs,
                    extra_postargs=ext.extra_compile_args + flags,
                    depends=ext.depends,
                )
        super().build_extension(ext)


class Sdist(sdist):
    """Carries the core's files under core/, so that the sdist builds alone."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        target = os.path.join(base_dir, "core")
        for folder in CORE_FOLDERS:
            shutil.copytree(os.path.join(ROOT, folder), os.path.join(target, folder),
                            ignore=shutil.ignore_patterns("*.o", "__pycache__"))
        for name in CORE_FILES:
            os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, name), os.path.join(target, name))


def relative(path):
    # Absolute, so that the objects of ../src stay inside the build folder.
    return os.path.join(ROOT, path)


extension = Extension(
    "cutflt._cutflt",
    sources=[os.path.join(HERE, "src", "_cutflt.cpp")] + [relative(source) for source in CORE_SOURCES],
    include_dirs=[relative(folder) for folder in ("include", "src", "kernel", "kernel/include")],
    depends=[relative(os.path.join(folder, name)) for folder in ("src/format",)
             for name in sorted(os.listdir(os.path.join(ROOT, folder))) if name.endswith(".h")],
    extra_compile_args=["-std=c++20", "-fvisibility=hidden"],
    language="c++",
)

setup(
    version=version(),
    ext_modules=[extension],
    cmdclass={"build_ext": BuildExt, "sdist": Sdist},
)
