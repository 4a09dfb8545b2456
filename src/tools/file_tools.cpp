#include "tools/file_tools.h"

#include <dirent.h>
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
#include "platform/atomic_write.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "tools/path_guard.h"
#include "tools/pdf_text.h"

namespace fs = std::filesystem;

namespace varno {

using platform::os_error_text;

namespace {

constexpr size_t kMaxEntries = 1000;
constexpr size_t kTextLimit = 262144;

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
  WorkspacePath target;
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
      auto resolved = resolve_in_workspace(ctx, *pick, false);
      if (auto* refusal = std::get_if<PathRefusal>(&resolved)) return {{}, refusal->message};
      return {std::move(std::get<WorkspacePath>(resolved)), {}};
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

bool starts_as_pdf(int fd) {
  char head[5];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  return n >= 4 && std::string_view(head, 4) == "%PDF";
}

// The size of a file as std::filesystem::file_size answers it, or the errno of its failure (a folder's
// is EISDIR). Anything else that is not a regular file was refused before.
int regular_size(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return 0;
}

// Whether `fd` is something other than a regular file or a folder: a FIFO, a socket, a device. Such a
// file has no content to read (a read may wait for a writer forever); a folder keeps the error that
// reading it gives.
bool is_special_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string too_large(uint64_t size) {
  return fmt::format("PDF is too large ({} MB) \u2014 the limit is {} MB", size / 1048576,
                     kPdfFileLimit / 1048576);
}

// `fd` is the file, opened for reading; when it could not be opened, `open_error` holds why and `place`
// is the file opened as a place (or `place_error` why that failed too).
ToolResult read_pdf(const WorkspacePath& target, const UniqueFd& fd, int open_error, const UniqueFd& place,
                    int place_error) {
  struct stat st {};
  if (!fd.valid()) {
    // Its size is still judged first, as of a file that can be looked at but not read.
    if (!place.valid()) return ToolResult::failure(errno_text(place_error));
    if (int err = regular_size(place.get(), st); err != 0) return ToolResult::failure(errno_text(err));
    if (static_cast<uint64_t>(st.st_size) > kPdfFileLimit) return ToolResult::failure(too_large(st.st_size));
    return ToolResult::failure(errno_text(open_error));
  }
  if (int err = regular_size(fd.get(), st); err != 0) return ToolResult::failure(errno_text(err));
  if (static_cast<uint64_t>(st.st_size) > kPdfFileLimit) return ToolResult::failure(too_large(st.st_size));

  PdfText pdf = extract_pdf_text(target.path, st.st_dev, st.st_ino);
  if (pdf.outcome == PdfText::Outcome::kFileError) return ToolResult::failure(errno_text(pdf.error));
  if (pdf.outcome == PdfText::Outcome::kAborted) {
    return ToolResult::failure("could not parse the PDF (it may be malformed or encrypted)");
  }
  if (pdf.outcome == PdfText::Outcome::kReportedError) {
    return ToolResult::failure("PDF text extraction failed: " + pdf.text);
  }
  if (pdf.text.empty()) {
    return ToolResult::failure(
        "the PDF has no extractable text \u2014 it is likely a scanned image (OCR is not supported in v1)");
  }
  if (pdf.cut) pdf.text += "\n\n[... PDF text truncated for length ...]";
  return ToolResult::success(std::move(pdf.text));
}

ToolResult read_text(const fs::path& path, const UniqueFd& fd, int open_error) {
  if (!fd.valid()) return ToolResult::failure(errno_text(open_error));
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
  auto resolved = resolve_in_workspace(ctx, path, false);
  if (auto* refusal = std::get_if<PathRefusal>(&resolved)) return ToolResult::failure(refusal->message);
  const WorkspacePath& target = std::get<WorkspacePath>(resolved);
  std::error_code ec;
  UniqueFd fd = target.open(target.relative, O_RDONLY | O_DIRECTORY, ec);
  if (!fd.valid()) {
    if (ec.value() != ENOTDIR) return ToolResult::failure(os_error_text(ec));
    // Not a folder, or a folder on the way swapped for something else since the check.
    UniqueFd place = target.open(target.relative, O_PATH, ec);
    struct stat st {};
    if (place.valid() && ::fstat(place.get(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return ToolResult::failure("not a directory");
    }
    return ToolResult::failure(errno_text(ENOTDIR));
  }
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return ToolResult::failure(errno_text(errno));
  fd.release();
  struct CloseDir {
    DIR* d;
    ~CloseDir() { ::closedir(d); }
  } close_dir{dir};

  struct Entry {
    std::string name;
    bool folder;
    uint64_t size;
  };
  std::vector<Entry> entries;
  bool truncated = false;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (entries.size() == kMaxEntries) {
      truncated = true;
      break;
    }
    struct stat own {};
    if (::fstatat(::dirfd(dir), e->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({std::string(name), S_ISDIR(own.st_mode), static_cast<uint64_t>(own.st_size)});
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
  WorkspacePath target;
  auto resolved = resolve_in_workspace(ctx, path, false);
  if (auto* p = std::get_if<WorkspacePath>(&resolved)) {
    target = std::move(*p);
  } else {
    Found found = find_workspace_file(ctx, path);
    if (!found.error.empty()) return ToolResult::failure(found.error);
    target = std::move(found.target);
  }
  std::error_code ec;
  // Non-blocking, so a FIFO under the name cannot hold the open (nor a terminal become the program's).
  UniqueFd fd = target.open(target.relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, ec);
  const int open_error = ec.value();
  // A file that cannot be read (a socket cannot be opened at all) is looked at as a place.
  UniqueFd place;
  int place_error = 0;
  if (!fd.valid()) {
    place = target.open(target.relative, O_PATH, ec);
    place_error = ec.value();
  }
  // Judged on the descriptor opened, never on the name again, before a byte is read: what is refused
  // here can neither be read nor be swapped in after the check.
  const UniqueFd& opened = fd.valid() ? fd : place;
  if (opened.valid() && is_special_file(opened.get())) {
    return ToolResult::failure(fmt::format("'{}' is not a regular file", path));
  }
  // A regular file's reads block as usual (a PDF is judged by its size before anything reads it).
  if (fd.valid()) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if ((fd.valid() && starts_as_pdf(fd.get())) || has_pdf_extension(target.path)) {
    return read_pdf(target, fd, open_error, place, place_error);
  }
  return read_text(target.path, fd, open_error);
}

ToolResult write_file_tool(const ToolContext& ctx, std::string_view path, std::string_view content) {
  auto resolved = resolve_in_workspace(ctx, path, true);
  if (auto* refusal = std::get_if<PathRefusal>(&resolved)) return ToolResult::failure(refusal->message);
  const WorkspacePath& target = std::get<WorkspacePath>(resolved);
  // The workspace folder itself.
  if (target.relative.empty()) return ToolResult::failure(errno_text(EISDIR));
  std::error_code ec;
  UniqueFd folder = target.open(target.relative.parent_path(), O_PATH | O_DIRECTORY, ec);
  if (!folder.valid()) return ToolResult::failure(os_error_text(ec));
  const std::string name = target.relative.filename().string();
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return ToolResult::failure(errno_text(EISDIR));
  }
  try {
    platform::write_file_atomically_at(folder.get(), name, target.path, content);
  } catch (const std::exception& e) {
    return ToolResult::failure(e.what());
  }
  return ToolResult::success(fmt::format("wrote {} bytes to {}", content.size(), path));
}

}  // namespace varno
