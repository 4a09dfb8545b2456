/*
 * Pins the JSON envelope of API answers down to the byte. One test runs a table of ready-made
 * responses through the same checks of status, body and headers; the other serializes an envelope
 * struct directly. Both expect the keys in the order ok, data, error, with null written out for
 * whichever side is absent.
 */
#include "api/envelope.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace varno {
namespace {

using namespace std::chrono;

struct Case {
  const char* what;
  http::Response response;
  unsigned status;
  std::string body;
};

struct Entry {
  std::int32_t n;
};
// The respond_data case with a vector of Entry gets its records from here. "before" goes first so
// that the expected text also shows the comma ahead of the helper's member:
// {"before":1,"nGpuLayers":-1}.
void write_json(json::Writer& w, const Entry& e) {
  w.begin_object().member("before", 1);
  write_n_gpu_layers_entry(w, e.n);
  w.end_object();
}

TEST(Envelope, AnswersAsExactText) {
  TelemetryStatus off;
  // The payload is itself JSON text but travels as a string, so its quotes come out escaped.
  // Midnight of 5 January plus 10h and 250ms must print as 2026-01-05T10:00:00.250Z, milliseconds
  // included.
  TelemetryStatus shown{true, "{\"app\":\"varno\"}", Timestamp(sys_days(2026y / 1 / 5) + 10h + 250ms)};
  const Case cases[] = {
      {"empty failure text", error_response(500, ""), 500, R"({"ok":false,"data":null,"error":""})"},
      {"failure text escaped", error_response(500, "bad \"x\"\n"), 500,
       R"({"ok":false,"data":null,"error":"bad \"x\"\n"})"},
      {"empty success", respond_ok_empty(), 200, R"({"ok":true,"data":true,"error":null})"},
      {"decision without approval", respond_ok_empty(false), 200, R"({"ok":true,"data":false,"error":null})"},
      {"free null", respond_json_value(nlohmann::json()), 200, R"({"ok":true,"data":null,"error":null})"},
      {"free object sorted", respond_json_value(nlohmann::json{{"name", "a"}, {"bytes", 3}}), 200,
       R"({"ok":true,"data":{"bytes":3,"name":"a"},"error":null})"},
      {"telemetry off", respond_telemetry_status(off), 200,
       R"({"ok":true,"data":{"enabled":false,"lastPreviewPayload":null,"lastPreviewAt":null},"error":null})"},
      {"telemetry shown", respond_telemetry_status(shown), 200,
       R"({"ok":true,"data":{"enabled":true,"lastPreviewPayload":"{\"app\":\"varno\"}",)"
       R"("lastPreviewAt":"2026-01-05T10:00:00.250Z"},"error":null})"},
      {"record list with nGpuLayers", respond_data(std::vector<Entry>{{-1}, {99}}), 200,
       R"({"ok":true,"data":[{"before":1,"nGpuLayers":-1},{"before":1,"nGpuLayers":99}],"error":null})"},
      {"absent payload", respond_data(std::optional<std::string>()), 200,
       R"({"ok":true,"data":null,"error":null})"},
      {"u64 max", respond_data(std::uint64_t{18446744073709551615u}), 200,
       R"({"ok":true,"data":18446744073709551615,"error":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.response.status, c.status) << c.what;
    EXPECT_EQ(c.response.body, c.body) << c.what;
    // Exactly one field, so together with the next check no header besides content-type can slip
    // in. A wrong count ends the whole test, leaving later cases unchecked.
    ASSERT_EQ(c.response.headers.fields().size(), 1u) << c.what;
    EXPECT_EQ(c.response.headers.get("content-type"), "application/json") << c.what;
  }
}

TEST(Envelope, GenericEnvelopeKeepsKeyOrder) {
  ApiEnvelope<std::vector<int>> e{true, std::vector<int>{1}, std::nullopt};
  EXPECT_EQ(json::to_json(e), R"({"ok":true,"data":[1],"error":null})");
}

}  // namespace
}  // namespace varno
