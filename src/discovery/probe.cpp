/*
 * Turns one hub repository into a catalog entry, or into nothing when a check or request fails.
 * Tests on the name cost no request and come first; then the file listing is fetched and at most
 * one file is picked per wanted label. The architecture comes from the index when the first picked
 * file's hash is known there; otherwise growing heads of that file are downloaded into a temporary
 * file for the GGUF reader.
 */
#include "discovery/probe.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/text.h"
#include "discovery/hub_urls.h"
#include "discovery/naming.h"
#include "gguf/gguf.h"
#include "json/reader.h"
#include "platform/temporary_file.h"

namespace varno {
namespace {

// One accepted file of the listing. `oid` and `size` come from its "lfs" object; `oid` later
// becomes the quant's SHA-256 and the key looked up in the index.
struct HubFile {
  std::string path;
  std::string oid;
  std::uint64_t size = 0;
};

// Keeps listing order, which later decides between two files with the same label. An item with a
// missing or mistyped field is skipped without failing the rest.
std::vector<HubFile> usable_files(const nlohmann::json& listing) {
  std::vector<HubFile> files;
  if (!listing.is_array()) return files;
  for (const auto& item : listing) {
    if (!item.is_object()) continue;
    const auto path = item.find("path");
    if (path == item.end() || !path->is_string()) continue;
    const auto& text = path->get_ref<const std::string&>();
    const std::string lowered = ascii_lower(text);
    // "-of-" marks one part of a split model, as in "model-00001-of-00003.gguf", which is not
    // usable alone. The test covers the whole path, folders included.
    if (lowered.size() < 5 || !lowered.ends_with(".gguf") || lowered.find("-of-") != std::string::npos)
      continue;
    // A path that could step outside its repository is never used in an address.
    if (!safe_segments(text)) continue;
    const auto lfs = item.find("lfs");
    if (lfs == item.end() || !lfs->is_object()) continue;
    const auto oid = lfs->find("oid");
    const auto size = lfs->find("size");
    if (oid == lfs->end() || !oid->is_string() || size == lfs->end()) continue;
    // Refuses negative, fractional and non-numeric sizes here, so the conversion to an unsigned
    // number below cannot wrap or throw.
    if (!size->is_number_unsigned() && !(size->is_number_integer() && size->get<std::int64_t>() >= 0))
      continue;
    files.push_back(HubFile{text, oid->get<std::string>(), size->get<std::uint64_t>()});
  }
  return files;
}

// A header file of our own (created exclusively, readable by the owner only, removed when dropped) in the
// temporary folder, named after the model file; an empty one when none can be created.
platform::TemporaryFile temporary_header_file(std::string_view file_name) {
  std::string prefix = "varno-disc-";
  // Separators are replaced so that the name stays a single component directly inside the
  // temporary folder.
  for (char c : file_name) prefix.push_back(c == '/' || c == '\\' ? '_' : c);
  // Leaves room for the dot and a unique ending within the 255-byte name limit common to file
  // systems.
  if (prefix.size() > 200) prefix.resize(200);
  prefix += ".";
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  return platform::TemporaryFile::create(dir, prefix, "", ec);
}

std::optional<ArchBlock> arch_from_header(const GgufFile& file) {
  ArchBlock a;
  // GGUF keys carry the architecture as their prefix, as in "llama.block_count", so it has to be
  // read before the other values.
  a.architecture = gguf_architecture(file).value_or("unknown");
  const auto blocks = read_arch_u32(file, a.architecture, "block_count");
  const auto heads = read_arch_u32(file, a.architecture, "attention.head_count");
  const auto embedding = read_arch_u32(file, a.architecture, "embedding_length");
  const auto context = read_arch_u32(file, a.architecture, "context_length");
  // These four values are required. Of those read below, the key/value head count has a fallback
  // and the two lengths may stay empty.
  if (!blocks || !heads || !embedding || !context) return std::nullopt;
  a.block_count = *blocks;
  a.head_count = *heads;
  a.embedding_length = *embedding;
  a.context_length = *context;
  // Without its own count, each head has its own keys and values: 32 heads give 32 here.
  a.head_count_kv = read_arch_u32(file, a.architecture, "attention.head_count_kv").value_or(*heads);
  a.key_length = read_arch_u32(file, a.architecture, "attention.key_length");
  a.value_length = read_arch_u32(file, a.architecture, "attention.value_length");
  a.attention_type = gguf_attention_info(file);
  return a;
}

// Reads the head of the file with growing sizes until its header parses.
boost::asio::awaitable<std::optional<ArchBlock>> read_remote_arch(const std::shared_ptr<Database>& db,
                                                                  const HubClient& client, std::string url,
                                                                  std::string_view file_name) {
  // Lives in the coroutine frame, so the file is removed on each way out, also when the frame is
  // dropped during a request.
  platform::TemporaryFile temp = temporary_header_file(file_name);
  if (!temp.valid()) co_return std::nullopt;
  for (const std::uint64_t n : kHeaderReadSizes) {
    // `n` is both the range and the body bound. A server that ignores the range and answers 200
    // with the whole file is thus still cut at `n` bytes, which is why 200 is accepted beside 206.
    HubOutcome out = co_await client.get(url, n, n);
    if (!out.sent) {
      log_hub_failure(db, url, out.error);
      co_return std::nullopt;
    }
    if (!out.answer) co_return std::nullopt;  // the body broke off: no row
    if (out.answer->status != 206 && out.answer->status != 200) {
      log_hub_answer(db, url, out.answer->status, 0);
      co_return std::nullopt;
    }
    log_hub_answer(db, url, out.answer->status, out.answer->body.size());
    std::error_code ec;
    // Each round fetches from byte 0 again, so the new head replaces the shorter one and is not
    // appended to it.
    temp.replace_content(out.answer->body, ec);
    if (ec) co_return std::nullopt;
    out.answer.reset();  // one body in memory at a time
    try {
      // Only an exception leads to the next size. A header that parses but lacks a required value
      // ends the search at once, as more bytes would not add it.
      const GgufFile header = read_gguf_header(temp.path());
      co_return arch_from_header(header);
    } catch (const std::exception&) {
      // Most often the header runs past the bytes fetched: try a longer head.
    }
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<CatalogEntry>> probe_hub_model(std::shared_ptr<Database> db,
                                                                    const HubClient& client, HubModel model,
                                                                    const KnownArchIndex& index) {
  const std::string name = model_name_from_repo(model.id);
  const auto params = parse_params(name);
  // Both numbers are in billions, so "70B" compares as 70; a model exactly at the ceiling still
  // passes.
  if (!params || params->value > kParamCeiling) co_return std::nullopt;
  auto family = guess_family(name);
  if (!family) co_return std::nullopt;
  CatalogEntry entry;
  entry.family = std::move(*family);
  entry.params = params->text;
  entry.license = license_from_tags(model.tags);
  entry.id = slugify(name);
  // An id that could reach outside its own place in an address is not probed.
  if (!safe_segments(model.id)) co_return std::nullopt;

  const std::string& base = client.base_url();
  const std::string listing_url = hub_tree_url(base, model.id);
  HubOutcome listing = co_await client.get(listing_url, kMaxListingBytes);
  if (!listing.sent) {
    log_hub_failure(db, listing_url, listing.error);
    co_return std::nullopt;
  }
  if (!listing.answer) co_return std::nullopt;
  log_hub_answer(db, listing_url, listing.answer->status, listing.answer->body.size());
  if (listing.answer->status != 200) co_return std::nullopt;
  // Malformed text comes back as a discarded value, so a bad listing drops this model like a
  // failed request does.
  const auto json = varno::json::parse_foreign(listing.answer->body);
  if (json.is_discarded()) co_return std::nullopt;
  const auto files = usable_files(json);

  // Points into `files`, which must stay unchanged and alive until the file name has been taken
  // from it below.
  const HubFile* first = nullptr;
  for (std::string_view label : kWantedQuantLabels) {
    // A label "Q4_K_M" would give "-q4_k_m.gguf", which matches "Model-Q4_K_M.gguf" but not
    // "Model.Q4_K_M.gguf". The leading dash also keeps a longer label with the same ending from
    // matching.
    const std::string needle = "-" + ascii_lower(label) + ".gguf";
    for (const auto& file : files) {
      if (!ascii_lower(file.path).ends_with(needle)) continue;
      Quant q;
      q.label = std::string(label);
      q.bytes = file.size;
      q.sha256 = file.oid;
      q.source = hub_resolve_url(base, model.id, file.path);
      entry.quants.push_back(std::move(q));
      if (first == nullptr) first = &file;
      // One file per label, the first listed. Quants therefore follow the order of the labels, not
      // that of the listing.
      break;
    }
  }
  if (first == nullptr) co_return std::nullopt;

  // `first` and the front quant are the same file. Its architecture stands for the whole entry, so
  // the other quants' hashes are not looked up.
  if (const auto known = index.find(entry.quants.front().sha256); known != index.end()) {
    entry.arch = known->second;
  } else {
    // The bare file name serves only to name the temporary file; the download uses the quant's
    // full address.
    const auto slash = first->path.rfind('/');
    const std::string file_name = slash == std::string::npos ? first->path : first->path.substr(slash + 1);
    auto arch = co_await read_remote_arch(db, client, entry.quants.front().source, file_name);
    if (!arch) co_return std::nullopt;
    entry.arch = std::move(*arch);
  }
  co_return entry;
}

}  // namespace varno
