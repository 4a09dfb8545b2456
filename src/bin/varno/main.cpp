// The desktop program's entry.
#include <cstdio>
#include <filesystem>

#include "base/log.h"
#include "base/paths.h"

int main() {
  varno::init_logging();
  auto dir = varno::data_dir();
  std::filesystem::create_directories(dir);
  std::printf("data folder: %s\n", dir.c_str());
  return 0;
}
