// read_file on PDF documents: the extractor run inside the calling process (how the program read PDFs
// before) beside the reader process `varno-pdf` (how it reads them now), on the same files, in
// alternating rounds. Prints the median time of each road for an ordinary one-page document and their
// ratio, then each hostile document of tests/fixtures/hostile_pdfs.py with both roads' answers (the
// million saved states only on the new road: inside the process it holds about a gigabyte).
//
//   pdf_bench [rounds]     (default 200)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.h"
#include "platform/file_io.h"
#include "support/fixture_server.h"
#include "tools/file_tools.h"
#include "tools/pdf_reader.h"
#include "tools/text_util.h"

namespace fs = std::filesystem;
using varno::PdfText;
using varno::ToolResult;

namespace {

// The answer of the in-process road, with the texts read_file gives.
ToolResult in_process(const fs::path& file) {
  auto bytes = varno::platform::read_whole_file(file);
  if (!bytes) return ToolResult::failure("cannot read");
  PdfText pdf = varno::read_pdf_document(*bytes);
  if (pdf.outcome == PdfText::Outcome::kAborted) {
    return ToolResult::failure("could not parse the PDF (it may be malformed or encrypted)");
  }
  if (pdf.outcome == PdfText::Outcome::kReportedError) {
    return ToolResult::failure("PDF text extraction failed: " + pdf.text);
  }
  std::string text = varno::trim_unicode(pdf.text);
  if (text.empty()) {
    return ToolResult::failure(
        "the PDF has no extractable text \u2014 it is likely a scanned image (OCR is not supported in v1)");
  }
  bool cut = false;
  std::string kept = varno::first_chars(text, varno::kPdfChars, cut);
  if (cut) kept += "\n\n[... PDF text truncated for length ...]";
  return ToolResult::success(std::move(kept));
}

std::string shown(const ToolResult& r) {
  std::string text = r.text.size() > 60 ? r.text.substr(0, 57) + "..." : r.text;
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return (r.ok ? "ok: " : "failure: ") + text + " (" + std::to_string(r.text.size()) + " bytes)";
}

using varno::bench::median;

template <typename F>
double millis(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const fs::path dir = fs::temp_directory_path() / ("varno-pdf-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  try {
    varno::testing::write_hostile_pdfs(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  varno::ToolContext ctx;
  ctx.workspace = dir;

  // Both roads warm (the in-process road keeps poppler loaded from its first document on).
  in_process(dir / "plain.pdf");
  varno::read_file_tool(ctx, "plain.pdf");
  std::vector<double> old_ms, new_ms;
  for (int i = 0; i < rounds; ++i) {
    old_ms.push_back(millis([&] { in_process(dir / "plain.pdf"); }));
    new_ms.push_back(millis([&] { varno::read_file_tool(ctx, "plain.pdf"); }));
  }
  const double old_median = median(old_ms), new_median = median(new_ms);
  std::printf(
      "plain one-page PDF, %d rounds: in-process %.3f ms, reader process %.3f ms, ratio %.1f, added %.3f "
      "ms\n",
      rounds, old_median, new_median, new_median / old_median, new_median - old_median);

  for (const char* name : {"deep_array.pdf", "ref_cycle.pdf", "page_loop.pdf", "pages_3000.pdf",
                           "big_stream.pdf", "million_q.pdf"}) {
    const bool heavy = std::string(name) == "million_q.pdf";
    ToolResult old_answer;
    const double t_old = heavy ? 0 : millis([&] { old_answer = in_process(dir / name); });
    ToolResult new_answer;
    const double t_new = millis([&] { new_answer = varno::read_file_tool(ctx, name); });
    std::printf("%-15s new %8.1f ms  %s\n", name, t_new, shown(new_answer).c_str());
    if (heavy) {
      std::printf("%-15s old  (not run in-process)\n", "");
    } else {
      const bool same = old_answer.ok == new_answer.ok && old_answer.text == new_answer.text;
      std::printf("%-15s old %8.1f ms  %s\n", "", t_old, same ? "same answer" : shown(old_answer).c_str());
    }
  }
  fs::remove_all(dir);
  return 0;
}
