// Catalog signing: the Ed25519 signature of the catalog folder's catalog.json, exactly as it lies on
// disk, written beside it as catalog.json.sig (64 raw bytes). The seed comes from VARNO_CATALOG_SEED or
// the key file signing.key; it is never printed, logged or stored. Synchronous and blocking.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Signs and prints "signed <catalog.json path> (verifying key <hex>)". Throws varno::Error with the
// seed's, the key file's or the operating system's message.
void sign_catalog();

// The 32 seed bytes from a VARNO_CATALOG_SEED value: trimmed of Unicode white space, then hexadecimal.
// Throws "Odd number of digits", "Invalid character '<c>' at position <n>" or "seed must be 32 bytes".
std::string decode_seed(std::string_view value);

}  // namespace orvane
