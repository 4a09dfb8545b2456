// The preference and telemetry-status routes keep their answers between writes, so every write must
// show in the very next answer: the routes' own, and rows another connection changes in the file.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/prefs_endpoints.h"
#include "app/privacy_endpoints.h"
#include "db/database.h"
#include "http/message.h"
#include "support/temp_home.h"

namespace varno {
namespace {

using nlohmann::json;
using Handler = http::Response (*)(const AppState&, const http::Request&);

class KeptAnswers : public ::testing::Test {
 protected:
  http::Response call(Handler fn, const std::string& key = {}, std::optional<std::string> body = {}) {
    http::Request req;
    if (!key.empty()) req.params = {{"key", key}};
    if (body) {
      req.headers.add("Content-Type", "application/json");
      req.body = *body;
    }
    return fn(state, req);
  }
  json data_of(const http::Response& r) {
    EXPECT_EQ(r.status, 200u) << r.body_text();
    const json v = json::parse(r.body_text());
    EXPECT_EQ(v.at("ok"), true) << r.body_text();
    return v.at("data");
  }
  json pref(const std::string& key) { return data_of(call(read_pref, key)); }
  json status() { return data_of(call(get_telemetry_status)); }
  // Another connection to the same file, as another program (or a user's tool) would write it.
  void sql(const std::string& statement) {
    SQLite::Database other((home.path() / "varno.db").string(), SQLite::OPEN_READWRITE);
    other.setBusyTimeout(5000);
    other.exec(statement);
  }

  testing::TempHome home;
  AppState state{Database::open_file(home.path() / "varno.db"), nullptr, nullptr, nullptr};
};

TEST_F(KeptAnswers, APreferenceShowsEveryWrite) {
  EXPECT_EQ(pref("theme"), nullptr);
  const http::Response first = call(read_pref, "theme");
  EXPECT_EQ(call(read_pref, "theme").shared_body, first.shared_body);  // kept

  EXPECT_EQ(call(write_pref, "theme", R"("dark")").status, 200u);
  EXPECT_EQ(pref("theme"), "dark");
  EXPECT_EQ(call(write_pref, "font", R"({"size":12})").status, 200u);
  EXPECT_EQ(pref("font"), R"({"size":12})");
  EXPECT_EQ(pref("theme"), "dark");  // each key is kept apart

  sql("UPDATE prefs SET value = 'light' WHERE key = 'theme'");
  EXPECT_EQ(pref("theme"), "light");
  sql("INSERT INTO prefs (key, value) VALUES ('new', 'from outside')");
  EXPECT_EQ(pref("new"), "from outside");
  sql("DELETE FROM prefs WHERE key = 'theme'");
  EXPECT_EQ(pref("theme"), nullptr);
  EXPECT_EQ(pref("font"), R"({"size":12})");
  const http::Response font = call(read_pref, "font");
  EXPECT_EQ(call(read_pref, "font").shared_body, font.shared_body);  // kept again until the next write
}

TEST_F(KeptAnswers, TheTelemetryStatusShowsEveryWrite) {
  EXPECT_EQ(status(), json::parse(R"({"enabled":false,"lastPreviewPayload":null,"lastPreviewAt":null})"));
  const http::Response first = call(get_telemetry_status);
  EXPECT_EQ(call(get_telemetry_status).shared_body, first.shared_body);  // kept

  EXPECT_EQ(call(toggle_telemetry, {}, R"({"enabled":true})").status, 200u);
  EXPECT_EQ(status().at("enabled"), true);
  EXPECT_EQ(call(preview_telemetry).status, 200u);
  const json previewed = status();
  EXPECT_TRUE(previewed.at("lastPreviewPayload").is_string());
  EXPECT_TRUE(previewed.at("lastPreviewAt").is_string());

  sql("UPDATE prefs SET value = 'false' WHERE key = 'telemetry_enabled'");
  EXPECT_EQ(status().at("enabled"), false);
  sql("UPDATE prefs SET value = '2026-02-03T04:05:06.789+00:00' WHERE key = 'last_preview_at'");
  EXPECT_EQ(status().at("lastPreviewAt"), "2026-02-03T04:05:06.789Z");
  sql("DELETE FROM prefs WHERE key = 'last_preview_payload'");
  EXPECT_EQ(status().at("lastPreviewPayload"), nullptr);
  sql("UPDATE prefs SET value = 'no time' WHERE key = 'last_preview_at'");  // reads as none, as before
  EXPECT_EQ(status().at("lastPreviewAt"), nullptr);
}

}  // namespace
}  // namespace varno
