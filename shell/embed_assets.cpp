// The build step that embeds the interface's built output: every file of the folder, Brotli-compressed
// (22-bit window), the SHA-256 policy hash of every script file and of every page's inline script and
// style, and the two perfect-hash tables, written as one C++ source that defines a function returning the
// `InterfaceAssets` record.
//
//   varno_embed_assets <dist folder> <output .cpp> <function name>
//
// The output is rewritten only when its text changes, and the work is skipped altogether while the
// folder's file list, sizes and times match the previous run, so the step can run on every build.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "shell/siphash.h"

namespace fs = std::filesystem;
using varno::shell::phf_hashes;
using varno::shell::phf_slot;
using varno::shell::PhfHashes;

namespace {

struct File {
  std::string key;  // "/assets/index.js"
  std::string bytes;
  std::string stored;
};

struct Hash {
  bool script;
  std::string text;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// The hashes of a page's inline content: every <script> element without a src attribute and every <style>
// element, hashed over the text between its tags.
std::vector<Hash> inline_hashes(const std::string& html) {
  std::vector<Hash> out;
  const std::string text = varno::ascii_lower(html);
  for (const char* tag : {"script", "style"}) {
    const std::string open = std::string("<") + tag;
    const std::string close = std::string("</") + tag;
    std::size_t at = 0;
    while ((at = text.find(open, at)) != std::string::npos) {
      const std::size_t after_name = at + open.size();
      if (after_name >= text.size() ||
          !(std::isspace(static_cast<unsigned char>(text[after_name])) || text[after_name] == '>')) {
        at = after_name;
        continue;
      }
      const std::size_t head_end = text.find('>', after_name);
      if (head_end == std::string::npos) break;
      const std::size_t body_end = text.find(close, head_end);
      if (body_end == std::string::npos) break;
      const std::string head = text.substr(after_name, head_end - after_name);
      const bool has_src = head.find(" src=") != std::string::npos ||
                           head.find("\tsrc=") != std::string::npos ||
                           head.find("\nsrc=") != std::string::npos;
      const std::string body = html.substr(head_end + 1, body_end - head_end - 1);
      if (!(std::string(tag) == "script" && has_src) && !body.empty()) {
        out.push_back({std::string(tag) == "script", sha256_source(body)});
      }
      at = body_end;
    }
  }
  return out;
}

struct Table {
  std::uint64_t key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> slots;  // slots[i]: the index of the key that sits in slot i
};

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Compress, hash and displace: buckets of about five keys, the largest placed first, each with the first
// displacement pair that puts all its keys in free slots. A hash key for which some bucket finds no pair
// is replaced by the next one of a fixed sequence, so the build is reproducible.
std::optional<Table> try_build(const std::vector<std::string>& keys, std::uint64_t hash_key) {
  const std::uint32_t n = static_cast<std::uint32_t>(keys.size());
  const std::uint32_t buckets_len = (n + 4) / 5;
  std::vector<PhfHashes> hashes;
  for (const auto& k : keys) hashes.push_back(phf_hashes(hash_key, k));
  std::vector<std::vector<std::size_t>> buckets(buckets_len);
  for (std::size_t i = 0; i < keys.size(); ++i) buckets[hashes[i].g % buckets_len].push_back(i);
  std::vector<std::size_t> order(buckets_len);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  Table t;
  t.key = hash_key;
  t.displacements.assign(buckets_len, {0, 0});
  const std::size_t empty = static_cast<std::size_t>(-1);
  t.slots.assign(n, empty);
  for (std::size_t b : order) {
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<std::uint32_t> taken;
        bool ok = true;
        for (std::size_t k : buckets[b]) {
          const std::uint32_t slot = phf_slot(hashes[k], d1, d2, n);
          if (t.slots[slot] != empty || std::find(taken.begin(), taken.end(), slot) != taken.end()) {
            ok = false;
            break;
          }
          taken.push_back(slot);
        }
        if (!ok) continue;
        for (std::size_t i = 0; i < buckets[b].size(); ++i) t.slots[taken[i]] = buckets[b][i];
        t.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return t;
}

Table build_table(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  std::uint64_t state = 0x7661726e6f;  // fixed: the same folder always gives the same tables
  for (int attempt = 0; attempt < 100000; ++attempt) {
    if (auto t = try_build(keys, splitmix64(state))) return *t;
  }
  throw std::runtime_error("no perfect hash found");
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << " 0";
  out << "\n";
}

std::string displacements_text(const Table& t) {
  std::string s;
  for (const auto& [d1, d2] : t.displacements)
    s += "{" + std::to_string(d1) + "u, " + std::to_string(d2) + "u}, ";
  return s;
}

std::string hash_text(const Hash& h) {
  return std::string("{PolicyHash::Kind::") + (h.script ? "script" : "style") + ", " + cpp_string(h.text) +
         "}";
}

std::string inputs_listing(const fs::path& dist, const std::vector<fs::path>& files) {
  std::string s;
  for (const auto& f : files) {
    s += fs::relative(f, dist).generic_string() + " " + std::to_string(fs::file_size(f)) + " " +
         std::to_string(fs::last_write_time(f).time_since_epoch().count()) + "\n";
  }
  return s;
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    try {
      if (read_all(path) == text) return;
    } catch (const std::exception&) {
    }
  }
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

int run(const fs::path& dist, const fs::path& output, const std::string& function) {
  if (!fs::is_directory(dist))
    throw std::runtime_error("the interface folder " + dist.string() + " does not exist");
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (e.is_regular_file()) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  if (paths.empty()) throw std::runtime_error("the interface folder " + dist.string() + " holds no file");

  const fs::path stamp = output.string() + ".inputs";
  const std::string listing = function + "\n" + inputs_listing(dist, paths);
  std::error_code ec;
  if (fs::exists(output, ec) && fs::exists(stamp, ec) && read_all(stamp) == listing) return 0;

  std::vector<File> files;
  std::vector<Hash> global;
  std::map<std::string, std::vector<Hash>> pages;
  for (const auto& p : paths) {
    File f;
    f.key = "/" + fs::relative(p, dist).generic_string();
    f.bytes = read_all(p);
    f.stored = compress(f.bytes);
    if (f.key.ends_with(".js")) global.push_back({true, sha256_source(f.bytes)});
    if (f.key.ends_with(".html")) pages[f.key] = inline_hashes(f.bytes);
    files.push_back(std::move(f));
  }

  std::vector<std::string> keys;
  for (const auto& f : files) keys.push_back(f.key);
  const Table assets = build_table(keys);
  std::vector<std::string> page_keys;
  for (const auto& [k, v] : pages) page_keys.push_back(k);
  const Table page_table = build_table(page_keys);

  std::ostringstream out;
  out << "// Generated by varno_embed_assets from " << dist.generic_string() << ". Do not edit.\n"
      << "#include \"shell/interface_assets.h\"\n\nnamespace varno::shell {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].key << ": " << files[i].bytes.size() << " bytes, " << files[i].stored.size()
        << " stored\nconstexpr unsigned char kStored" << i << "[] = {";
    write_bytes(out, files[i].stored);
    out << "};\n";
  }
  out << "\nconstexpr Displacement kAssetDisplacements[] = {" << displacements_text(assets) << "};\n";
  out << "constexpr AssetEntry kAssetEntries[] = {\n";
  for (std::size_t slot : assets.slots) {
    const File& f = files[slot];
    out << "    {" << cpp_string(f.key) << ", {kStored" << slot << ", " << f.stored.size() << "}, "
        << f.bytes.size() << "},\n";
  }
  out << "};\n\n";
  out << "constexpr PolicyHash kGlobalHashes[] = {";
  for (const auto& h : global) out << "\n    " << hash_text(h) << ",";
  if (global.empty()) out << "{PolicyHash::Kind::script, \"\"}";
  out << "\n};\n";
  std::size_t page_index = 0;
  for (std::size_t slot : page_table.slots) {
    const auto& hashes = pages[page_keys[slot]];
    out << "constexpr PolicyHash kPage" << page_index++ << "Hashes[] = {";
    for (const auto& h : hashes) out << "\n    " << hash_text(h) << ",";
    if (hashes.empty()) out << "{PolicyHash::Kind::script, \"\"}";
    out << "\n};\n";
  }
  out << "constexpr Displacement kPageDisplacements[] = {" << displacements_text(page_table)
      << (page_table.displacements.empty() ? "{0u, 0u}" : "") << "};\n";
  out << "constexpr PageHashes kPageEntries[] = {\n";
  page_index = 0;
  for (std::size_t slot : page_table.slots) {
    out << "    {" << cpp_string(page_keys[slot]) << ", {kPage" << page_index << "Hashes, "
        << pages[page_keys[slot]].size() << "}},\n";
    ++page_index;
  }
  if (page_table.slots.empty()) out << "    {\"\", {}},\n";
  out << "};\n\n}  // namespace\n\n";
  out << "InterfaceAssets " << function << "() {\n"
      << "  return InterfaceAssets(\n"
      << "      PerfectHashTable<AssetEntry>{0x" << std::hex << assets.key << std::dec
      << "ull, kAssetDisplacements, kAssetEntries},\n"
      << "      std::span<const PolicyHash>(kGlobalHashes, " << global.size() << "),\n"
      << "      PerfectHashTable<PageHashes>{0x" << std::hex << page_table.key << std::dec
      << "ull, std::span<const Displacement>(kPageDisplacements, " << page_table.displacements.size()
      << "), std::span<const PageHashes>(kPageEntries, " << page_table.slots.size() << ")});\n}\n\n"
      << "}  // namespace varno::shell\n";

  write_if_changed(output, out.str());
  write_if_changed(stamp, listing);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: varno_embed_assets <dist folder> <output .cpp> <function name>\n";
    return 2;
  }
  try {
    return run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "varno_embed_assets: " << e.what() << "\n";
    return 1;
  }
}
