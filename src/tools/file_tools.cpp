#include "tools/file_tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "chat/workspace_dir.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tools/path_guard.h"
#include "tools/pdf_text.h"
#include "tools/text_util.h"

namespace fs = std::filesystem;

namespace varno {
namespace {

constexpr size_t kMaxEntries = 1000;
constexpr size_t kTextLimit = 262144;
constexpr uint64_t kPdfLimit = 26214400;
constexpr size_t kPdfChars = 262144;

std::string errno_text(int err) {
  return os_error_text(std::error_code(err, std::generic_category()));
}

// Simple lower-casing of the Latin, Greek and Cyrillic letters, for a system without a UTF-8 locale.
char32_t lower_char_fallback(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F)) {
    return c + 32;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149) {
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
  }
  return c;
}

// Unicode lower-casing through the C.UTF-8 locale's tables (a locale object of our own: the
// program's global locale is never changed).
char32_t lower_char(char32_t c) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8) return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
  return lower_char_fallback(c);
}

std::string lower(std::string_view s) {
  std::u32string chars = decode_utf8_lossy(s);
  for (auto& c : chars) c = lower_char(c);
  return encode_utf8(chars);
}

struct Found {
  fs::path path;
  std::string error;
};

// The one top-level file whose name equals, ends with or contains the needle, in that order of tests.
Found find_workspace_file(const ToolContext& ctx, std::string_view given) {
  if (!ctx.workspace) return {{}, "no workspace folder is attached to this chat"};
  std::error_code ec;
  fs::path root = fs::canonical(*ctx.workspace, ec);
  if (ec) return {{}, "workspace folder is unavailable: " + os_error_text(ec)};
  std::string final_name = fs::path(std::string(given)).filename().string();
  std::string needle = lower(!final_name.empty() && is_valid_utf8(final_name) ? final_name : given);

  std::vector<std::string> names;
  fs::directory_iterator it(root, ec);
  if (ec) return {{}, os_error_text(ec)};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    fs::file_status st = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_directory(st) || fs::is_symlink(st)) continue;
    std::string name = it->path().filename().string();
    if (is_valid_utf8(name)) names.push_back(std::move(name));
  }
  using Test = bool (*)(const std::string&, const std::string&);
  const Test tests[] = {
      [](const std::string& n, const std::string& x) { return n == x; },
      [](const std::string& n, const std::string& x) { return n.ends_with(x); },
      [](const std::string& n, const std::string& x) { return n.find(x) != std::string::npos; },
  };
  for (Test test : tests) {
    const std::string* pick = nullptr;
    size_t passed = 0;
    for (const auto& name : names) {
      if (test(lower(name), needle)) {
        ++passed;
        pick = &name;
      }
    }
    if (passed == 1) {
      auto resolved = resolve_workspace_path(ctx, *pick, false);
      if (auto* refusal = std::get_if<PathRefusal>(&resolved)) return {{}, refusal->message};
      return {std::get<fs::path>(resolved), {}};
    }
  }
  std::string listed;
  for (const auto& name : names) listed += (listed.empty() ? "" : ", ") + name;
  return {{},
          fmt::format("no file matching '{}' in the workspace. Available files: {}", given,
                      names.empty() ? "(none)" : listed)};
}

bool has_pdf_extension(const fs::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return equals_ignore_case(std::string_view(name).substr(dot + 1), "pdf");
}

bool starts_as_pdf(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char head[5];
  ssize_t n = ::read(fd.get(), head, sizeof head);
  return n >= 4 && std::string_view(head, 4) == "%PDF";
}

ToolResult read_pdf(const fs::path& path) {
  std::error_code ec;
  uint64_t size = fs::file_size(path, ec);
  if (ec) return ToolResult::failure(os_error_text(ec));
  if (size > kPdfLimit) {
    return ToolResult::failure(fmt::format("PDF is too large ({} MB) \u2014 the limit is {} MB",
                                           size / 1048576, kPdfLimit / 1048576));
  }
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ToolResult::failure(errno_text(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ToolResult::failure(errno_text(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  PdfText pdf = extract_pdf_text(bytes);
  if (pdf.outcome == PdfText::Outcome::kAborted) {
    return ToolResult::failure("could not parse the PDF (it may be malformed or encrypted)");
  }
  if (pdf.outcome == PdfText::Outcome::kReportedError) {
    return ToolResult::failure("PDF text extraction failed: " + pdf.text);
  }
  std::string text = trim_unicode(pdf.text);
  if (text.empty()) {
    return ToolResult::failure(
        "the PDF has no extractable text \u2014 it is likely a scanned image (OCR is not supported in v1)");
  }
  bool cut = false;
  std::string kept = first_chars(text, kPdfChars, cut);
  if (cut) kept += "\n\n[... PDF text truncated for length ...]";
  return ToolResult::success(std::move(kept));
}

ToolResult read_text(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ToolResult::failure(errno_text(errno));
  std::string bytes(kTextLimit + 1, '\0');
  size_t n = 0;
  while (n < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.data() + n, bytes.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ToolResult::failure(errno_text(errno));
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  bytes.resize(n);
  std::string_view kept = std::string_view(bytes).substr(0, std::min(n, kTextLimit));
  if (kept.find('\0') != std::string_view::npos) {
    std::string name = path.filename().string();
    if (!is_valid_utf8(name)) name = "file";
    return ToolResult::failure(
        fmt::format("'{}' looks like a binary file ({} bytes) \u2014 read_file only returns text. PDFs are "
                    "extracted; other "
                    "binary formats (images, office docs, archives) are not supported.",
                    name, n));
  }
  std::string text = to_valid_utf8(kept);
  if (n > kTextLimit) text += fmt::format("\n\n[... truncated at {} bytes ...]", kTextLimit);
  return ToolResult::success(std::move(text));
}

}  // namespace

ToolResult list_dir_tool(const ToolContext& ctx, std::string_view path) {
  auto resolved = resolve_workspace_path(ctx, path, false);
  if (auto* refusal = std::get_if<PathRefusal>(&resolved)) return ToolResult::failure(refusal->message);
  const fs::path& dir = std::get<fs::path>(resolved);
  std::error_code ec;
  fs::file_status st = fs::status(dir, ec);
  if (ec) return ToolResult::failure(os_error_text(ec));
  if (!fs::is_directory(st)) return ToolResult::failure("not a directory");

  struct Entry {
    std::string name;
    bool folder;
    uint64_t size;
  };
  std::vector<Entry> entries;
  bool truncated = false;
  fs::directory_iterator it(dir, ec);
  if (ec) return ToolResult::failure(os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (entries.size() == kMaxEntries) {
      truncated = true;
      break;
    }
    struct stat own {};
    if (::lstat(it->path().c_str(), &own) != 0) continue;
    entries.push_back(
        {it->path().filename().string(), S_ISDIR(own.st_mode), static_cast<uint64_t>(own.st_size)});
  }
  // Byte order of UTF-8 names is code-point order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string text;
  for (const auto& e : entries) {
    std::string name = to_valid_utf8(e.name);
    text += e.folder ? fmt::format("{}/\t<dir>\n", name) : fmt::format("{}\t{} bytes\n", name, e.size);
  }
  if (text.empty()) text = "(empty directory)";
  if (truncated) text += fmt::format("\n[... more than {} entries; listing truncated ...]", kMaxEntries);
  return ToolResult::success(std::move(text));
}

ToolResult read_file_tool(const ToolContext& ctx, std::string_view path) {
  fs::path target;
  auto resolved = resolve_workspace_path(ctx, path, false);
  if (auto* p = std::get_if<fs::path>(&resolved)) {
    target = *p;
  } else {
    Found found = find_workspace_file(ctx, path);
    if (!found.error.empty()) return ToolResult::failure(found.error);
    target = found.path;
  }
  if (starts_as_pdf(target) || has_pdf_extension(target)) return read_pdf(target);
  return read_text(target);
}

ToolResult write_file_tool(const ToolContext& ctx, std::string_view path, std::string_view content) {
  auto resolved = resolve_workspace_path(ctx, path, true);
  if (auto* refusal = std::get_if<PathRefusal>(&resolved)) return ToolResult::failure(refusal->message);
  const fs::path& target = std::get<fs::path>(resolved);
  std::error_code ec;
  if (fs::is_directory(target, ec)) return ToolResult::failure(errno_text(EISDIR));
  try {
    platform::write_file_atomically(target, content);
  } catch (const std::exception& e) {
    return ToolResult::failure(e.what());
  }
  return ToolResult::success(fmt::format("wrote {} bytes to {}", content.size(), path));
}

}  // namespace varno
