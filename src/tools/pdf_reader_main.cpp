// The PDF reader process `varno-pdf`, which the program starts beside itself for each PDF it reads
// (pdf_text.cpp): `varno-pdf <canonical file> <device> <inode>`. It limits itself before it reads
// anything, opens the file without following a link, checks it is the one named, extracts the text
// and writes one answer to standard output: a tag byte, then
//   'T' / 'C' the text, trimmed and cut to its first kPdfChars characters ('C': something was cut),
//   'E' the extractor's error text, 'A' the extractor aborted, 'O' the errno of opening or reading.
// Every other end (a signal, a limit, a crash) leaves no complete answer; the program reads that as
// an aborted extraction.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "platform/contained_path.h"
#include "platform/file_io.h"
#include "tools/pdf_reader.h"
#include "tools/pdf_text.h"

namespace {

using varno::PdfText;

int answer(char tag, std::string_view body) {
  std::string out(1, tag);
  out.append(body);
  std::error_code ec;
  varno::platform::write_all(STDOUT_FILENO, out, ec);
  return ec ? 1 : 0;
}

int file_error(int err) {
  return answer('O', std::to_string(err));
}

template <typename T>
bool parse_number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

void limit_self() {
  // Ends with the program (the thread that started it, which waits for it until it ends).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const rlimit memory{varno::kPdfReaderMemory, varno::kPdfReaderMemory};
  ::setrlimit(RLIMIT_AS, &memory);
  const rlimit cpu{varno::kPdfReaderSeconds, varno::kPdfReaderSeconds + 1};
  ::setrlimit(RLIMIT_CPU, &cpu);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
}

}  // namespace

int main(int argc, char** argv) {
  limit_self();
  dev_t device = 0;
  ino_t inode = 0;
  if (argc != 4 || !parse_number(argv[2], device) || !parse_number(argv[3], inode)) return 2;
  const std::filesystem::path file(argv[1]);
  if (!file.is_absolute()) return 2;

  varno::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return file_error(errno);
  std::error_code ec;
  // Non-blocking: whatever was swapped in under the name must not hold the open (a FIFO).
  varno::UniqueFd fd =
      varno::platform::open_below(root.get(), file.relative_path(), O_RDONLY | O_NONBLOCK, ec);
  if (!fd.valid()) return file_error(ec.value());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return file_error(errno);
  if (st.st_dev != device || st.st_ino != inode) return file_error(ESTALE);

  std::string bytes;
  bytes.reserve(
      static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), varno::kPdfFileLimit)));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return file_error(errno);
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > varno::kPdfFileLimit) return file_error(EFBIG);  // it grew since it was checked
  }
  fd.reset();

  PdfText pdf = varno::read_pdf_document(bytes);
  std::string().swap(bytes);
  switch (pdf.outcome) {
    case PdfText::Outcome::kText: {
      bool cut = false;
      const std::string valid = varno::to_valid_utf8(pdf.text);
      std::string kept = varno::first_chars(varno::trim_white_space(valid), varno::kPdfChars, cut);
      return answer(cut ? 'C' : 'T', kept);
    }
    case PdfText::Outcome::kReportedError:
      return answer('E', pdf.text);
    default:
      return answer('A', {});
  }
}
