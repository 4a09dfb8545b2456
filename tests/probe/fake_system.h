// A made-up /proc, /sys and os-release under one temporary folder, for the machine probe's tests.
#pragma once

#include <filesystem>
#include <string>

#include "probe/system_info.h"
#include "support/temp_home.h"

namespace varno::testing {

// The proc and sys roots exist from construction, while os_release stays a bare path until a test
// writes it, so an untouched instance behaves like a machine whose sources are all absent.
class FakeSystem {
 public:
  FakeSystem() {
    paths.proc = dir.path() / "proc";
    paths.sys = dir.path() / "sys";
    paths.os_release = dir.path() / "os-release";
    std::filesystem::create_directories(paths.proc);
    std::filesystem::create_directories(paths.sys);
  }
  void proc(const std::string& name, const std::string& text) { write_file(paths.proc / name, text); }
  void sys(const std::string& name, const std::string& text) { write_file(paths.sys / name, text); }
  // Makes a real directory, so a mount line naming it can be measured.
  std::filesystem::path mount_point(const std::string& name) {
    std::filesystem::create_directories(dir.path() / "mnt" / name);
    return dir.path() / "mnt" / name;
  }

  TempDir dir;
  SystemPaths paths;
};

}  // namespace varno::testing
