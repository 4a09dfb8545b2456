// Text of a PDF document, read outside the program: the reader process `varno-pdf` beside the program
// (pdf_reader_main.cpp) opens the file, runs the extractor and hands back the outcome over a pipe. It
// runs with at most `kPdfReaderMemory` bytes of address space and is ended after `kPdfReaderSeconds`,
// so a document that would take all memory or time, or crash the extractor, costs the program nothing
// but the wait: it comes back as an aborted reading. Safe from any thread; the call waits for the reader.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace varno {

// The largest PDF file read, and the characters kept of its text.
inline constexpr uint64_t kPdfFileLimit = 26214400;
inline constexpr std::size_t kPdfChars = 262144;
// What one reading may take.
inline constexpr uint64_t kPdfReaderMemory = uint64_t{512} << 20;
inline constexpr int kPdfReaderSeconds = 20;

struct PdfText {
  enum class Outcome { kText, kReportedError, kAborted, kFileError };
  Outcome outcome = Outcome::kText;
  std::string text;  // the document's UTF-8 text, or the extractor's error text
  bool cut = false;  // kText from `extract_pdf_text`: characters after the first `kPdfChars` were left off
  int error = 0;     // kFileError: the errno of opening or reading the file
};

// The text of the PDF at `file` (canonical, no links on the way) trimmed of white space at both ends and
// cut to its first `kPdfChars` characters. The reader opens `file` by its own walk from "/" that follows
// no link and reads it only when it is still the file `device`/`inode` the caller opened and checked
// (otherwise kFileError), at most `kPdfFileLimit` bytes. kReportedError "the PDF reader is missing" when
// the reader cannot be started.
PdfText extract_pdf_text(const std::filesystem::path& file, dev_t device, ino_t inode);

}  // namespace varno
