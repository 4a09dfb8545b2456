// Test support: a temporary folder removed at the end of the test, and a temporary $HOME.
#pragma once

#include <filesystem>
#include <string>

namespace varno::testing {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points $HOME at a fresh temporary folder for its lifetime and restores the old value afterwards,
// so a test never touches the developer's own data folder.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / ".varno"; }

 private:
  TempDir dir_;
  bool had_home_ = false;
  std::string old_home_;
};

// Whole file contents, and writing a file (with its parents).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace varno::testing
