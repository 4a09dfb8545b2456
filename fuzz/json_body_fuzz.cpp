// Feeds arbitrary bytes to the JSON reader: every request-body type and the free value. A reading
// fault is the expected outcome for most inputs; anything else that escapes, a sanitizer report or a
// free value that does not survive writing and reading back is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/endpoints.h"
#include "app/privacy_endpoints.h"
#include "chat/endpoints.h"
#include "json/reader.h"
#include "json/writer.h"
#include "runtime/endpoints.h"

namespace {

template <class T>
void try_parse(std::string_view text) {
  try {
    (void)varno::json::parse<T>(text);
  } catch (const varno::json::ReadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace varno;
  try_parse<CreateSessionBody>(text);
  try_parse<SettingsBody>(text);
  try_parse<AppendMessageBody>(text);
  try_parse<AgentBody>(text);
  try_parse<RuntimeStartReq>(text);
  try_parse<ToggleReq>(text);
  try {
    nlohmann::json v = json::parse_value(text);
    std::string written = json::to_json(v);
    if (json::parse_value(written) != v) std::abort();
    std::string pretty;
    json::Writer(pretty, "  ").value(v);
    if (json::parse_value(pretty) != v) std::abort();
  } catch (const json::ReadError&) {
  }
  return 0;
}
