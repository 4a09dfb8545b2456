// Writes the tiny random-weight llama model of gguf_writer.h to a file, for tests outside C++ (the
// interface's browser tests): tiny_model PATH [--tools]
#include <cstdio>
#include <cstring>
#include <exception>

#include "support/gguf_writer.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tiny_model PATH [--tools]\n");
    return 2;
  }
  try {
    varno::testing::write_tiny_llama_model(argv[1], argc > 2 && std::strcmp(argv[2], "--tools") == 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tiny_model: %s\n", e.what());
    return 1;
  }
  return 0;
}
