// The PDF reader module ("varno-pdf.so"): poppler and the libraries it brings are loaded only when the
// first PDF is read (see pdf_text.cpp).
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>

#include "tools/pdf_text.h"

namespace varno {
namespace {

void quiet(const std::string&, void*) {}

// Page texts are joined by newlines: A, an empty page and B give A, two newlines, B, while empty
// pages before the first text add nothing. A document without any text still ends as kText, with
// an empty string.
PdfText pdf_text_of(std::string_view bytes) {
  static std::once_flag silenced;
  std::call_once(silenced, [] { poppler::set_debug_error_function(quiet, nullptr); });
  try {
    // Poppler reads the caller's bytes without copying them, so they must outlive `doc`; their
    // size must fit an int.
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

}  // namespace
}  // namespace varno

// C linkage keeps the name unmangled, so it can be looked up as a symbol. `out` must point to a
// constructed PdfText, as it is assigned to.
extern "C" __attribute__((visibility("default"))) void varno_pdf_text_v1(const char* data, std::size_t size,
                                                                         varno::PdfText* out) {
  *out = varno::pdf_text_of({data, size});
}
