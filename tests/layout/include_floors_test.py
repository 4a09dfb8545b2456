#!/usr/bin/python3
"""The include-floor check on small planted trees: what passes, and each fault it must report."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "include_floors.py")

# A tree that keeps to its floors: every kind of include the real tree makes.
CLEAN = {
    "src/base/log.h": "#pragma once\n#include <string>\n",
    "src/http/message.h": '#include "base/log.h"\n',
    "src/api/envelope.h": '#include "http/message.h"\n#include "base/log.h"\n',
    "src/catalog/endpoints.h": '#include "api/envelope.h"\n',
    "src/fit/endpoints.cpp": '#include "fit/endpoints.h"\n#include "catalog/endpoints.h"\n',
    "src/catalog/tools/format.cpp": '#include "catalog/endpoints.h"\n',
    "shell/window.cpp": '#include "shell/window.h"\n#include "base/log.h"\n',
    "src/app/routes.cpp": '#include "fit/endpoints.h"\n#include "shell/window.h"\n',
    "src/bin/varno/main.cpp": '#include "app/routes.h"\n',
    "src/bin/orvane/main.cpp": '#include "orvane/cli.h"\n#include "catalog/endpoints.h"\n',
    "src/base/notes.txt": '#include "app/not_source.h"\n',
}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stderr


class IncludeFloors(unittest.TestCase):
    def test_a_tree_on_its_floors_passes(self):
        self.assertEqual(run(CLEAN), (0, ""))

    def test_each_fault_fails_and_says_where(self):
        cases = [
            ("module includes the assembly", {"src/catalog/store.cpp": '#include "app/routes.h"\n'},
             "src/catalog/store.cpp:1: catalog (modules) includes app, which is higher (assembly)"),
            ("base includes the contract", {"src/base/time.cpp": '#include <ctime>\n\n#include "api/envelope.h"\n'},
             "src/base/time.cpp:3: base (base) includes api, which is higher (contract)"),
            ("the contract includes a module", {"src/api/state.h": '#include "fit/endpoints.h"\n'},
             "src/api/state.h:1: api (contract) includes fit"),
            ("the shell includes the assembly", {"shell/x.cpp": '#include "app/startup.h"\n'},
             "shell/x.cpp:1: shell (modules) includes app"),
            ("the assembly includes a program", {"src/app/serve.cpp": '#include "orvane/cli.h"\n'},
             "src/app/serve.cpp:1: app (assembly) includes bin/orvane"),
            ("an include of an unknown folder", {"src/fit/x.cpp": '#include "lib/envelope.h"\n'},
             "src/fit/x.cpp:1: includes lib/, a folder on no floor"),
            ("a file in an unknown folder", {"src/newmod/x.cpp": '#include "base/log.h"\n'},
             "src/newmod/x.cpp: folder newmod is on no floor"),
            ("two modules round in a cycle",
             {"src/probe/a.h": '#include "fit/endpoints.h"\n', "src/fit/b.h": '#include "probe/a.h"\n'},
             "folders include each other round: fit (src/fit/b.h:1) -> probe (src/probe/a.h:1) -> fit"),
        ]
        for what, planted, message in cases:
            with self.subTest(what):
                rc, err = run({**CLEAN, **planted})
                self.assertEqual(rc, 1)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
