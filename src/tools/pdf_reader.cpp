/*
 * Extracts the text of a PDF held in memory, page by page, through poppler. Failures come back as
 * outcomes: a document that does not open or is locked is a reported error, an exception becomes
 * kAborted.
 */
#include "tools/pdf_reader.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>

namespace varno {
namespace {

void quiet(const std::string&, void*) {}

}  // namespace

PdfText read_pdf_document(std::string_view bytes) {
  // The error handler is global to poppler, so it is set once, even when several threads make the
  // first call together.
  static std::once_flag silenced;
  std::call_once(silenced, [] { poppler::set_debug_error_function(quiet, nullptr); });
  try {
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return {PdfText::Outcome::kReportedError, "the document could not be opened"};
    if (doc->is_locked()) return {PdfText::Outcome::kReportedError, "the document is encrypted"};
    std::string text;
    for (int i = 0; i < doc->pages(); ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      poppler::byte_array utf8 = page->text().to_utf8();
      if (!text.empty()) text.push_back('\n');
      text.append(utf8.begin(), utf8.end());
    }
    return {PdfText::Outcome::kText, std::move(text)};
  } catch (...) {
    return {PdfText::Outcome::kAborted, {}};
  }
}

}  // namespace varno
