#!/usr/bin/env python3
"""The bundled inference server is linked as the program is: when the build's linker flags (a packager's
LDFLAGS) give the program immediate binding (BIND_NOW) or read-only relocations (RELRO), the server and
every library the build made beside it have them too. The Vulkan backend is prebuilt and not checked.

Usage: server_linking_test.py PROGRAM (the program, with binaries/llama/ beside it)."""
import pathlib
import subprocess
import sys
import unittest

PROGRAM = pathlib.Path(sys.argv.pop(1)) if len(sys.argv) > 1 else None
PREBUILT = {"libggml-vulkan.so"}


def hardening(path):
    """The hardening of one ELF file: which of BIND_NOW and RELRO it has."""
    dynamic = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True, text=True).stdout
    segments = subprocess.run(["readelf", "-lW", str(path)], check=True, capture_output=True, text=True).stdout
    bind_now = any(
        ("(FLAGS)" in line and "BIND_NOW" in line) or ("(FLAGS_1)" in line and " NOW" in line)
        for line in dynamic.splitlines())
    return {"BIND_NOW": bind_now, "RELRO": "GNU_RELRO" in segments}


class ServerLinking(unittest.TestCase):
    def test_the_server_and_its_libraries_are_hardened_as_the_program_is(self):
        folder = PROGRAM.parent / "binaries" / "llama"
        if not (folder / "llama-server").exists():
            self.skipTest("built without the bundled inference server")
        wanted = {k for k, v in hardening(PROGRAM).items() if v}
        files = [folder / "llama-server"] + sorted(p for p in folder.glob("*.so") if p.name not in PREBUILT)
        self.assertGreater(len(files), 8)
        for path in files:
            with self.subTest(path.name):
                have = {k for k, v in hardening(path).items() if v}
                self.assertEqual(wanted - have, set(), f"{path.name} lacks what the program has")


if __name__ == "__main__":
    unittest.main()
