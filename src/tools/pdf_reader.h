// The PDF extractor itself (poppler), as the reader process `varno-pdf` runs it: the program never
// loads it (a hostile document may take all memory or time; see pdf_text.h). Contains every fault the
// extractor reports or throws. Safe from any thread.
#pragma once

#include <string_view>

#include "tools/pdf_text.h"

namespace varno {

// The document's text, pages joined by line feeds (untrimmed, uncut), or the extractor's error.
PdfText read_pdf_document(std::string_view bytes);

}  // namespace varno
