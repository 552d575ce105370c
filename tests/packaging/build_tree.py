"""The build tree under test, and what can be made from it."""

import os
import subprocess

BUILD_DIR = os.environ.get("ZARV_BUILD_DIR", "")


def run(*argv, **kwargs):
    """Runs a command to its end, failing the test with its output if it fails."""
    result = subprocess.run(argv, capture_output=True, timeout=600, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{argv} exited with {result.returncode}\n"
                             f"stdout: {result.stdout.decode(errors='replace')}\n"
                             f"stderr: {result.stderr.decode(errors='replace')}")
    return result


def install_into(prefix):
    """`cmake --install` of the build tree under prefix."""
    run("cmake", "--install", BUILD_DIR, "--prefix", prefix)


def build_debian_package(output_dir):
    """`cpack -G DEB` of the build tree; returns the path of the .deb."""
    run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", output_dir,
        cwd=output_dir)
    debs = [name for name in os.listdir(output_dir) if name.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"expected one .deb in {output_dir}, found {debs}")
    return os.path.join(output_dir, debs[0])
