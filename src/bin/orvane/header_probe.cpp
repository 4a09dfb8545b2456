/*
 * Reads a model file's GGUF header from the beginning of the file and returns its architecture
 * facts as JSON. Each round fetches a longer beginning, stores it in a temporary file, parses that
 * and removes it; the first round that parses ends the loop. An unsuccessful HTTP status ends the
 * probe at once, whereas a parse failure leads to the next size.
 */
#include "orvane/header_probe.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/error.h"
#include "orvane/settings.h"

namespace orvane {
namespace {

constexpr std::array<std::uint64_t, 3> kRangeSizes = {8'000'000, 32'000'000, 96'000'000};

nlohmann::json number_or_null(std::optional<std::uint32_t> v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::string probe_temp_name(const std::string& file) {
  std::string name = "varno-hdr-" + file;
  for (char& c : name) {
    // Separators are replaced so that a file in a subfolder stays one name: "q4/m.gguf" gives
    // "varno-hdr-q4_m.gguf".
    if (c == '/' || c == '\\') c = '_';
  }
  return name;
}

nlohmann::json arch_object(const varno::GgufFile& gguf) {
  const std::string arch = varno::gguf_architecture(gguf).value_or("unknown");
  const auto num = [&](std::string_view key) { return varno::read_arch_u32(gguf, arch, key); };
  auto kv = num("attention.head_count_kv");
  // Without a separate key/value head count the plain head count stands in: 32 heads and no
  // head_count_kv give 32 for both.
  if (!kv) kv = num("attention.head_count");
  const auto attention = varno::gguf_attention_info(gguf);
  nlohmann::json out = nlohmann::json::object();
  out["architecture"] = arch;
  out["blockCount"] = number_or_null(num("block_count"));
  out["headCount"] = number_or_null(num("attention.head_count"));
  out["headCountKv"] = number_or_null(kv);
  out["embeddingLength"] = number_or_null(num("embedding_length"));
  out["contextLength"] = number_or_null(num("context_length"));
  out["keyLength"] = number_or_null(num("attention.key_length"));
  out["valueLength"] = number_or_null(num("attention.value_length"));
  out["attentionType"] = attention ? nlohmann::json(*attention) : nlohmann::json(nullptr);
  out["runtimeMinVersion"] = nullptr;
  return out;
}

boost::asio::awaitable<nlohmann::json> probe_gguf_header(const HubHttp& client, const std::string& repo,
                                                         const std::string& file) {
  const std::string url = hub_url(hub_origin(), {repo, "resolve/main", file});
  const std::filesystem::path temp = std::filesystem::temp_directory_path() / probe_temp_name(file);
  for (const std::uint64_t size : kRangeSizes) {
    // The argument is the offset of the last byte wanted: 8,000,000 bytes end at offset 7,999,999.
    const HubReply reply = co_await client.get_head(url, size - 1);
    if (reply.status < 200 || reply.status > 299) {
      throw varno::Error("HF header fetch " + status_text(reply.status) + " for " + repo + "/" + file);
    }
    write_whole_file(temp, reply.body, /*no_follow=*/true);
    // Held outside the try block so that the removal below runs whether or not parsing succeeded.
    std::optional<varno::GgufFile> parsed;
    try {
      parsed = varno::read_gguf_header(temp);
    } catch (const std::exception&) {
      // Most often the range ended inside the header: the next, larger range may hold it.
    }
    // With an error_code a failed removal does not throw, so a parsed header is still returned.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    if (parsed) co_return arch_object(*parsed);
  }
  throw varno::Error("could not parse GGUF header for " + repo + "/" + file + " within 96 MB");
}

}  // namespace orvane
