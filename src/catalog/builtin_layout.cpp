/*
 * Copies the pretty text character by character, putting a CR before each LF.
 */
#include "catalog/builtin_layout.h"

namespace varno {

std::string builtin_layout(const Catalog& catalog) {
  const std::string pretty = serialize_catalog(catalog, CatalogLayout::pretty("  "));
  std::string out;
  // Leaves room for one CR per 16 characters; more line ends only cost a reallocation.
  out.reserve(pretty.size() + pretty.size() / 16 + 2);
  for (char c : pretty) {
    if (c == '\n') out += '\r';
    out += c;
  }
  out += "\r\n";
  return out;
}

}  // namespace varno
