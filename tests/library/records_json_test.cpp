/*
 * Pins the exact JSON text of download and installed-model records, including key order, nulls for
 * unset values and the number of fraction digits in times. Each test fills a record by hand and
 * compares the whole string, or the part that changed, so a renamed or reordered key fails.
 */
#include "library/records_json.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "json/writer.h"

namespace varno {
namespace {

Timestamp at(std::string_view text) {
  return parse_rfc3339(text).value();
}

TEST(RecordsJson, DownloadRecordExactForm) {
  DownloadRecord r;
  r.id = "d1";
  r.model_id = "acme/m";
  r.quant_label = "Q4";
  r.url = "http://h/f?a=\"b\"";
  r.target_path = "/m/acme_m-Q4.gguf";
  // The largest 64-bit unsigned value: passing it through a double or a signed integer would
  // change the digits.
  r.total_bytes = 18446744073709551615ull;
  r.received_bytes = 5;
  // The spaces and upper case must come out untouched, since writing does not normalise the hash.
  r.sha256_expected = " AB ";
  r.status = DownloadStatus::quarantined;
  r.started_at = at("2026-03-01T10:15:00Z");
  r.updated_at = at("2026-03-01T10:15:00.25Z");
  // A whole second has no fraction, while .25 is padded to .250. Unset error and etaSeconds are
  // null, but throughputBps defaults to 0.
  EXPECT_EQ(json::to_json(r),
            R"({"id":"d1","modelId":"acme/m","quantLabel":"Q4","url":"http://h/f?a=\"b\"",)"
            R"("targetPath":"/m/acme_m-Q4.gguf","totalBytes":18446744073709551615,"receivedBytes":5,)"
            R"("sha256Expected":" AB ","status":"quarantined","startedAt":"2026-03-01T10:15:00Z",)"
            R"("updatedAt":"2026-03-01T10:15:00.250Z","error":null,"throughputBps":0,"etaSeconds":null})");
  r.error = "HTTP 404 Not Found";
  r.eta_seconds = 7;
  // Seven digits do not fit in six, so the fraction is padded to nine: .123456700.
  r.updated_at = at("2026-03-01T10:15:00.1234567Z");
  const std::string text = json::to_json(r);
  EXPECT_NE(text.find(R"("updatedAt":"2026-03-01T10:15:00.123456700Z","error":"HTTP 404 Not Found")"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("etaSeconds":7})"));
}

TEST(RecordsJson, InstalledModelExactForm) {
  InstalledModel m;
  m.id = "i1";
  m.model_id = "llama:8b";
  m.quant_label = "Q4";
  m.path = "/m/x.gguf";
  m.bytes = 42;
  m.sha256 = "ab";
  m.source = ModelSource::adopted;
  m.installed_at = at("2026-03-01T10:15:00Z");
  m.ollama_tag = "llama:8b";
  m.needs_newer_runtime = true;
  // Written as a list of one, which also pins the array form. ollamaDigest and architecture were
  // never set and still appear, as null.
  EXPECT_EQ(
      json::to_json(std::vector<InstalledModel>{m}),
      R"([{"id":"i1","modelId":"llama:8b","quantLabel":"Q4","path":"/m/x.gguf","bytes":42,"sha256":"ab",)"
      R"("source":"adopted","installedAt":"2026-03-01T10:15:00Z","ollamaTag":"llama:8b",)"
      R"("ollamaDigest":null,"architecture":null,"needsNewerRuntime":true}])");
}

}  // namespace
}  // namespace varno
