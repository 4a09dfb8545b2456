#!/usr/bin/python3
"""The build scripts of the bundled inference server and of the interface, run as the build runs them on
small planted inputs: the check of a package tarball handed in, the source patch, and the depfile that
makes a step over whole folders run exactly when a file in them changes."""
import hashlib
import io
import json
import os
import subprocess
import tarfile
import tempfile
import unittest

CMAKE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake")


def cmake_script(script, **variables):
    """Runs a cmake -P script; its messages come back with CMake's line wrapping undone."""
    args = ["cmake"] + [f"-D{k}={v}" for k, v in variables.items()] + ["-P", script]
    done = subprocess.run(args, capture_output=True, text=True)
    done.stderr = " ".join(done.stderr.split())
    return done


def git(*args, cwd=None):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True)


def package_tarball(folder, tag):
    """A package tarball as the npm registry serves it: llama/gitRelease.bundle (one commit) and
    llama/llama.cpp.info.json naming the release."""
    repo = os.path.join(folder, "repo")
    os.makedirs(repo)
    git("init", "-q", cwd=repo)
    with open(os.path.join(repo, "ggml.c"), "w") as f:
        f.write("int ggml;\n")
    git("add", ".", cwd=repo)
    git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "release", cwd=repo)
    bundle = os.path.join(folder, "release.bundle")
    git("bundle", "create", bundle, "HEAD", cwd=repo)
    path = os.path.join(folder, "package.tgz")
    with tarfile.open(path, "w:gz") as tar:
        tar.add(bundle, "package/llama/gitRelease.bundle")
        info = json.dumps({"tag": tag}).encode()
        entry = tarfile.TarInfo("package/llama/llama.cpp.info.json")
        entry.size = len(info)
        tar.addfile(entry, io.BytesIO(info))
    with open(path, "rb") as f:
        return path, hashlib.sha512(f.read()).hexdigest()


class GivenTarball(unittest.TestCase):
    def fetch(self, folder, tarball, sha512):
        work, source = os.path.join(folder, "work"), os.path.join(folder, "source")
        # No npm: a given tarball is never fetched.
        done = cmake_script(os.path.join(CMAKE_DIR, "fetch-llama-source.cmake"), NPM="/nonexistent/npm", GIT="git",
                            PACKAGE="node-llama-cpp@0.0.1", SHA512=sha512, RELEASE="v1", WORK_DIR=work,
                            SOURCE_DIR=source, TARBALL=tarball)
        return done, work, source

    def test_a_tarball_of_the_pin_is_cloned_and_kept(self):
        with tempfile.TemporaryDirectory() as folder:
            tarball, sha512 = package_tarball(folder, "v1")
            done, work, source = self.fetch(folder, tarball, sha512)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(source, "varno-release.txt")) as f:
                self.assertEqual(f.read(), "v1\n")
            self.assertTrue(os.path.isfile(os.path.join(source, "ggml.c")))
            self.assertFalse(os.path.exists(work))
            self.assertTrue(os.path.isfile(tarball))

    def test_a_tarball_off_the_pin_or_not_there_fails_and_leaves_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            tarball, sha512 = package_tarball(folder, "v1")
            other = "0" * 128
            for given, pin, message in [
                (tarball, other, "does not match the pinned SHA-512"),
                (os.path.join(folder, "missing.tgz"), sha512, "is not a file"),
                (tarball, sha512.upper(), "is not lower-case hex"),
                (tarball, sha512[:-2], "has 126 hex digits"),
            ]:
                with self.subTest(message):
                    done, work, source = self.fetch(folder, given, pin)
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn(message, done.stderr)
                    self.assertFalse(os.path.exists(work))
                    self.assertFalse(os.path.exists(source))
            self.assertTrue(os.path.isfile(tarball))


class SourcePatch(unittest.TestCase):
    def patch(self, text, original):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "f.c"), "w") as f:
                f.write(text)
            script = os.path.join(folder, "case.cmake")
            with open(script, "w") as f:
                f.write(f'include({CMAKE_DIR}/source-patch.cmake)\npatch(f.c "{original}" "new")\n')
            done = cmake_script(script, SOURCE_DIR=folder)
            with open(os.path.join(folder, "f.c")) as f:
                return done, f.read()

    def test_a_text_found_once_is_replaced(self):
        done, text = self.patch("a old b", "old")
        self.assertEqual((done.returncode, text), (0, "a new b"))

    def test_a_text_found_nowhere_or_twice_fails_and_changes_nothing(self):
        for text, message in [("a b", "f.c no longer holds the text this change replaces: old"),
                              ("old a old", "f.c holds the text this change replaces more than once: old")]:
            with self.subTest(message):
                done, after = self.patch(text, "old")
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
                self.assertEqual(after, text)


class FolderDepfile(unittest.TestCase):
    """A step that concatenates the files of a folder, with its inputs from the depfile alone."""

    PROJECT = """cmake_minimum_required(VERSION 3.25)
project(p NONE)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/all.txt
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/in -DOUT=${CMAKE_BINARY_DIR}/all.txt -P ${CMAKE_SOURCE_DIR}/cat.cmake
  COMMAND ${CMAKE_COMMAND} -DDEPFILE=${CMAKE_BINARY_DIR}/all.d -DOUTPUT=${CMAKE_BINARY_DIR}/all.txt
          -DFOLDER=${CMAKE_SOURCE_DIR}/in -P @CMAKE_DIR@/folder-depfile.cmake
  DEPFILE ${CMAKE_BINARY_DIR}/all.d
  VERBATIM)
add_custom_target(all_txt ALL DEPENDS ${CMAKE_BINARY_DIR}/all.txt)
"""
    CAT = """file(GLOB_RECURSE files ${IN}/*)
list(SORT files)
set(text "")
foreach(f IN LISTS files)
  file(READ ${f} t)
  string(APPEND text "${t}")
endforeach()
file(WRITE ${OUT} "${text}")
"""

    def test_the_step_runs_when_a_file_is_edited_added_or_removed_and_only_then(self):
        with tempfile.TemporaryDirectory() as root:
            src, build = os.path.join(root, "src"), os.path.join(root, "build")
            os.makedirs(os.path.join(src, "in", "sub"))
            with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
                f.write(self.PROJECT.replace("@CMAKE_DIR@", os.path.abspath(CMAKE_DIR)))
            with open(os.path.join(src, "cat.cmake"), "w") as f:
                f.write(self.CAT)

            def write(rel, text):
                with open(os.path.join(src, "in", rel), "w") as f:
                    f.write(text)

            def build_once():
                done = subprocess.run(["ninja", "-C", build], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout)
                with open(os.path.join(build, "all.txt")) as f:
                    return "no work to do" in done.stdout, f.read()

            write("a.txt", "a")
            subprocess.run(["cmake", "-S", src, "-B", build, "-G", "Ninja"], check=True, capture_output=True)
            self.assertEqual(build_once(), (False, "a"))
            self.assertEqual(build_once(), (True, "a"))
            write("a.txt", "A")
            self.assertEqual(build_once(), (False, "A"))
            write("sub/b.txt", "b")
            self.assertEqual(build_once(), (False, "Ab"))
            self.assertEqual(build_once(), (True, "Ab"))
            write("sub/b.txt", "B")
            self.assertEqual(build_once(), (False, "AB"))
            os.remove(os.path.join(src, "in", "a.txt"))
            self.assertEqual(build_once(), (False, "B"))
            self.assertEqual(build_once(), (True, "B"))


if __name__ == "__main__":
    unittest.main()
