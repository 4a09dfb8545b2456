#include "tools/pdf_text.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "platform/module_loader.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace varno {
namespace {

// The most a whole answer can be: the tag and kPdfChars characters of four bytes at most.
constexpr size_t kAnswerCap = 1 + 4 * kPdfChars;

// The reader beside the program's own file (never looked up through the environment or a search path).
const fs::path& reader_path() {
  static const fs::path path = [] {
    std::error_code ec;
    const fs::path folder = platform::program_folder(ec);
    return ec ? fs::path() : folder / "varno-pdf";
  }();
  return path;
}

PdfText missing_reader(const std::string& why) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) logger("varno")->error("cannot start the PDF reader: {}", why);
  return {PdfText::Outcome::kReportedError, "the PDF reader is missing"};
}

}  // namespace

PdfText extract_pdf_text(const fs::path& file, dev_t device, ino_t inode) {
  const fs::path& reader = reader_path();
  if (reader.empty()) return missing_reader("cannot find the program file");
  platform::SpawnOptions options;
  options.program = reader;
  options.args = {file.string(), std::to_string(device), std::to_string(inode)};
  options.pipe_stderr = false;
  platform::RunResult run;
  try {
    run = platform::run_to_end(options, std::chrono::seconds(kPdfReaderSeconds), kAnswerCap);
  } catch (const std::exception& e) {
    return missing_reader(e.what());
  }
  // A limit, a signal or a crash: no complete answer.
  if (run.timed_out || run.exit_status != 0 || run.out.empty()) return {PdfText::Outcome::kAborted, {}};
  std::string_view body = std::string_view(run.out).substr(1);
  switch (run.out[0]) {
    case 'T':
    case 'C':
      return {PdfText::Outcome::kText, std::string(body), run.out[0] == 'C'};
    case 'E':
      return {PdfText::Outcome::kReportedError, std::string(body)};
    case 'O': {
      int err = 0;
      auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), err);
      if (ec != std::errc() || end != body.data() + body.size()) break;
      return {PdfText::Outcome::kFileError, {}, false, err};
    }
    default:
      break;
  }
  return {PdfText::Outcome::kAborted, {}};
}

}  // namespace varno
