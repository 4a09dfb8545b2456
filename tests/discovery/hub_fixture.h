// Test support for the discovery tests: a temporary $HOME and temporary folder, the stand-in hub, a
// real database file and a runtime, with helpers for GGUF headers and listings.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime.h"
#include "db/database.h"
#include "discovery/hub_server.h"
#include "support/gguf_writer.h"
#include "support/temp_home.h"

namespace varno::testing {

template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
  *out = co_await std::move(task);
}

// A small llama header; `padding` bytes of an extra string value make it longer.
inline std::string llama_header(std::size_t padding = 0, bool with_kv_heads = true) {
  GgufWriter w;
  w.kv("general.architecture", gguf_string("llama"))
      .kv("llama.block_count", gguf_u32(32))
      .kv("llama.attention.head_count", gguf_u32(32))
      .kv("llama.embedding_length", gguf_u32(4096))
      .kv("llama.context_length", gguf_u32(8192))
      .kv("llama.attention.key_length", gguf_u32(128));
  if (with_kv_heads) w.kv("llama.attention.head_count_kv", gguf_u32(8));
  if (padding > 0) w.kv("general.padding", gguf_string(std::string(padding, 'x')));
  return w.tensor_data(std::string(64, '\0')).bytes();
}

// One listing item with large-file facts.
inline std::string lfs_item(const std::string& path, const std::string& oid, std::uint64_t size) {
  return R"({"type":"file","path":")" + path + R"(","size":1,"lfs":{"oid":")" + oid + R"(","size":)" +
         std::to_string(size) + "}}";
}

class HubFixture : public ::testing::Test {
 protected:
  HubFixture() : hub_(hub_root_.path()) {
    old_tmpdir_ = getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    db_ = Database::open_file(home_.path() / "varno.db");
  }
  ~HubFixture() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    rt_.block_on(store_result(std::move(task), &out));
    return std::move(*out);
  }

  // Header files left in the temporary folder.
  std::size_t temp_files() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      n += e.path().filename().string().starts_with("varno-disc-") ? 1 : 0;
    }
    return n;
  }

  TempHome home_;
  TempDir hub_root_;
  TempDir tmp_;
  HubServer hub_;
  std::shared_ptr<Database> db_;
  Runtime rt_{2};
  std::optional<std::string> old_tmpdir_;
};

}  // namespace varno::testing
