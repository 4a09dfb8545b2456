// Text of a PDF document through poppler. Contains every fault of the extractor: a malformed document
// gives an error value, never an exception or a crash of the caller. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace varno {

struct PdfText {
  enum class Outcome { kText, kReportedError, kAborted };
  Outcome outcome = Outcome::kText;
  std::string text;  // the document's UTF-8 text, or the extractor's error text
};

PdfText extract_pdf_text(std::string_view bytes);

}  // namespace varno
