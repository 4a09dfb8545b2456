/*
 * Builds the catalog document by discovery and has it signed. The operands give the limit per
 * author and the authors; the revision comes from an environment variable or the document already
 * on disk, so that document is read before the new one replaces it. Discovery gets these values
 * with an empty starting catalog, and its result is stamped, listed on stderr, written and then
 * signed.
 */
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "base/utf8.h"
#include "catalog/catalog.h"
#include "discovery/discover.h"
#include "json/reader.h"
#include "orvane/modes.h"
#include "orvane/settings.h"
#include "orvane/signing.h"

namespace orvane {

namespace {

constexpr std::uint64_t kDefaultLimit = 20;
constexpr const char* kDefaultAuthor = "quilmore";

}  // namespace

// Accepts one leading plus sign and then decimal digits alone; empty text, a lone plus, a minus, a
// space or an overflow gives nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently: after
    // 1844674407370955161 a digit 5 still fits as the maximum, a digit 6 is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Empty parts are kept: "a,,b" gives three entries, and an empty operand gives one empty entry, so
// the list is never empty.
std::vector<std::string> split_author_list(std::string_view operand) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = operand.find(',');
    out.emplace_back(operand.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    operand.remove_prefix(comma + 1);
  }
}

std::string quote_author_list(const std::vector<std::string>& authors) {
  std::string out = "[";
  for (std::size_t i = 0; i < authors.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (const char c : authors[i]) {
      // Unsigned, because where char is signed a UTF-8 byte from 0x80 up would be negative and be
      // escaped as a control character below 0x20.
      const auto b = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else if (b < 0x20 || b == 0x7F) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", b);
        out += buf;
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

// The variable wins and is used as it stands, while a stored revision is raised by one: "7" in the
// variable gives 7, but 7 in the document gives 8. A variable that is unset or no number falls
// through to the document, and a document without an unsigned revision to 1.
std::uint64_t next_revision(const char* variable, const std::optional<std::string>& previous) {
  if (variable != nullptr && varno::is_valid_utf8(variable)) {
    if (const auto v = parse_unsigned(variable)) return *v;
  }
  if (previous && varno::is_valid_utf8(*previous)) {
    const auto doc = varno::json::parse_foreign(*previous);
    if (doc.is_object() && doc.contains("revision") && doc["revision"].is_number_unsigned()) {
      const auto rev = doc["revision"].get<std::uint64_t>();
      // The largest revision cannot grow: it is kept rather than wrapped round to 0.
      return rev == std::numeric_limits<std::uint64_t>::max() ? rev : rev + 1;
    }
  }
  return 1;
}

boost::asio::awaitable<void> run_auto(std::vector<std::string> operands) {
  std::uint64_t limit = kDefaultLimit;
  // A limit that does not parse falls back to 20 instead of ending the run.
  if (!operands.empty()) limit = parse_unsigned(operands[0]).value_or(kDefaultLimit);
  const std::vector<std::string> authors =
      operands.size() >= 2 ? split_author_list(operands[1]) : std::vector<std::string>{kDefaultAuthor};

  const auto document_path = catalog_dir() / "catalog.json";
  std::optional<std::string> previous;
  try {
    previous = read_whole_file(document_path);
  } catch (const std::exception&) {
    // No previous document: the revision starts at 1.
  }
  const std::uint64_t revision = next_revision(std::getenv("VARNO_CATALOG_REVISION"), previous);

  std::cerr << "\u00b7 discovering from " << quote_author_list(authors) << " (top " << limit
            << " by downloads)\n"
            << std::flush;

  varno::Catalog placeholder;
  placeholder.schema_version = 1;
  placeholder.revision = 0;
  placeholder.generated_at = varno::now_utc();
  placeholder.source = "empty";

  varno::DiscoveryParams params;
  params.publishers = authors;
  params.per_publisher_limit = limit;
  params.revision = revision;
  params.current_catalog = std::move(placeholder);
  varno::Catalog catalog = co_await varno::discover_catalog(std::move(params));

  catalog.source = "generated";
  // The epoch replaces the clock time, so this field is the same in each run.
  catalog.generated_at = varno::Timestamp{};
  for (const auto& e : catalog.entries) {
    std::cerr << "  + " << e.id << " (" << e.family << " " << e.params << ", " << e.quants.size()
              << " quant(s))\n";
  }
  std::cerr << std::flush;

  write_whole_file(document_path, varno::serialize_catalog(catalog, varno::CatalogLayout::pretty()) + "\n");
  std::cout << "wrote " << document_path.string() << " (" << catalog.entries.size()
            << " models discovered + pinned, rev " << catalog.revision << ")\n"
            << std::flush;
  sign_catalog();
}

}  // namespace orvane
