#include "tools/pdf_text.h"

#include <mutex>

#include "base/log.h"
#include "platform/module_loader.h"

namespace varno {
namespace {

// The entry of the PDF reader module (pdf_module.cpp), which brings poppler.
using PdfEntry = void (*)(const char* data, std::size_t size, PdfText* out);

struct PdfReader {
  PdfEntry entry = nullptr;
  std::string error;
};

const PdfReader& pdf_reader() {
  static std::once_flag once;
  static PdfReader reader;
  std::call_once(once, [] {
    reader.entry = reinterpret_cast<PdfEntry>(
        platform::load_beside_program("varno-pdf.so", "varno_pdf_text_v1", reader.error));
    if (reader.entry == nullptr) logger("varno")->error("cannot load the PDF reader: {}", reader.error);
  });
  return reader;
}

}  // namespace

PdfText extract_pdf_text(std::string_view bytes) {
  const PdfReader& reader = pdf_reader();
  if (reader.entry == nullptr) return {PdfText::Outcome::kReportedError, "the PDF reader is missing"};
  PdfText out;
  reader.entry(bytes.data(), bytes.size(), &out);
  return out;
}

}  // namespace varno
