// Helpers of the GGUF tests: read a written file through the file reader, and check that reading the
// same bytes from memory gives the same result.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "gguf/gguf.h"
#include "support/gguf_writer.h"
#include "support/temp_home.h"

namespace varno {

inline GgufFile read_via_file(const testing::GgufWriter& w) {
  testing::TempDir dir;
  auto path = dir.path() / "model.gguf";
  w.write(path);
  GgufFile f = read_gguf_header(path);
  EXPECT_TRUE(f == parse_gguf_header(w.bytes())) << "memory and file reads differ";
  return f;
}

// The error text of reading `bytes` as a file ("" when the read succeeds). The memory read must agree.
inline std::string read_error(const std::string& bytes) {
  auto error_of = [](auto&& read) -> std::string {
    try {
      read();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  testing::TempDir dir;
  auto path = dir.path() / "broken.gguf";
  testing::write_file(path, bytes);
  std::string from_file = error_of([&] { read_gguf_header(path); });
  std::string from_memory = error_of([&] { parse_gguf_header(bytes); });
  EXPECT_EQ(from_file, from_memory);
  return from_file;
}

}  // namespace varno
