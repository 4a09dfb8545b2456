// varno_catalog_format IN [OUT]: reads a catalog document and writes it in the built-in pair's exact
// layout (the writer's pretty form with two-space indent, CR LF line ends, one CR LF after the final
// "}"), to OUT or to standard output. Exit 1 with the reader's message when IN does not read.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "catalog/builtin_layout.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: varno_catalog_format IN [OUT]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  try {
    out = varno::builtin_layout(varno::deserialize_catalog(text));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  if (argc == 3) {
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << out;
    if (!file.flush()) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
    }
  } else {
    std::cout << out;
  }
  return 0;
}
