/*
 * Sets up and tears down the file-system state of a test, tying a temporary folder and the HOME
 * variable to object lifetimes. TempHome builds on TempDir: its destructor body restores HOME
 * first, and the folder goes afterwards with the dir_ member. HOME belongs to the whole process,
 * so overlapping TempHome objects must end in reverse order.
 */
#include "support/temp_home.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace varno::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "varno-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, so `pattern` holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own rights on the folder, which would block the removal; errors
  // go to `ec` so that the destructor does not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() {
  // An unset HOME is told apart from an empty one, so the destructor can unset it again.
  if (const char* home = getenv("HOME")) {
    had_home_ = true;
    old_home_ = home;
  }
  setenv("HOME", dir_.path().c_str(), 1);
}

TempHome::~TempHome() {
  if (had_home_) {
    setenv("HOME", old_home_.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace varno::testing
