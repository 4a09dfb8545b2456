/*
 * Answers the privacy routes from the database: the network log is listed from its table, while
 * the telemetry switch and the last preview live as text preferences. The toggle and the preview
 * write those preferences, and one shared helper puts the status together from them. The status
 * answer is kept between requests, and those writes are what makes it out of date.
 */
#include "app/privacy_endpoints.h"

#include "api/body_reader.h"
#include "api/envelope.h"
#include "db/database.h"
#include "db/net_log_entry.h"
#include "json/writer.h"

namespace varno {

using json::required;

// The table is built at the first call and shared by later ones; being static, it keeps the
// returned reference valid.
const json::Record<ToggleReq>& json_record(json::Type<ToggleReq>) {
  static const json::Record<ToggleReq> r{"ToggleReq", {required<&ToggleReq::enabled>("enabled")}};
  return r;
}

namespace {

struct TelemetryPreview {
  std::string payload;
  Timestamp shown_at;
};

void write_json(json::Writer& w, const TelemetryPreview& p) {
  // byteSize counts the payload's own bytes, before its quotes are escaped to fit inside this
  // body.
  w.begin_object()
      .member("endpoint", kTelemetryEndpoint)
      .member("payload", p.payload)
      .member("byteSize", static_cast<std::uint64_t>(p.payload.size()))
      .member("shownAt", p.shown_at)
      .end_object();
}

}  // namespace

void write_json(json::Writer& w, const NetLogEntry& e) {
  w.begin_object()
      .member("id", e.id)
      .member("ts", e.ts)
      .member("method", e.method)
      .member("url", e.url)
      .member("purpose", e.purpose)
      .member("bytesOut", e.bytes_out)
      .member("bytesIn", e.bytes_in)
      .member("status", e.status)
      .member("note", e.note)
      .end_object();
}

namespace {

TelemetryStatus telemetry_status_of(bool enabled, std::optional<std::string> payload,
                                    const std::optional<std::string>& at) {
  TelemetryStatus s;
  s.enabled = enabled;
  s.lastPreviewPayload = std::move(payload);
  // With no stored time, lastPreviewAt keeps its default.
  if (at) s.lastPreviewAt = parse_rfc3339(*at);
  return s;
}

}  // namespace

// Takes `enabled` from the caller instead of reading it back, so the toggle answers with the value
// it has just stored. The values are used in the order of the names asked for.
TelemetryStatus load_telemetry_status(Database& db, bool enabled) {
  auto values = db.get_prefs({"last_preview_payload", "last_preview_at"});
  return telemetry_status_of(enabled, std::move(values[0]), values[1]);
}

std::string telemetry_event_payload(Timestamp now) {
  std::string out;
  json::Writer(out)
      .begin_object()
      .member("app", "varno")
      .member("event", "session_start")
      .member("timestamp", format_stored_time(now))
      .member("version", "0.1.0")
      .end_object();
  return out;
}

http::Response get_network_log(const AppState& state, const http::Request&) {
  return respond_data(state.db->list_net_log());
}

http::Response get_telemetry_status(const AppState& state, const http::Request&, KeptText& kept) {
  // The body depends on the three stored preferences alone (the switch and the last preview, in one
  // read): it is built again only after a write to the file, or when a value could not be read.
  Database& db = *state.db;
  return http::json_response(
      200, kept_text(kept, db, {}, [&](std::size_t) {
        BuiltText built;
        auto values =
            db.get_prefs({"telemetry_enabled", "last_preview_payload", "last_preview_at"}, &built.keep);
        // Exactly the text "true" reads as on; a switch that was never stored, or holds other
        // text, reads as off.
        built.text = data_body(telemetry_status_of(values[0] == std::optional<std::string>("true"),
                                                   std::move(values[1]), values[2]));
        return built;
      }));
}

std::optional<http::Response> kept_telemetry_status(const AppState& state, const http::Request&,
                                                    KeptText& kept) {
  // The key must be the one get_telemetry_status builds under, or its kept answer is not found.
  return current_kept_answer(kept, *state.db, {});
}

http::Response toggle_telemetry(const AppState& state, const http::Request& req) {
  // Read before the write, so a body that cannot be read leaves the stored switch as it was.
  auto body = read_json_body<ToggleReq>(req);
  state.db->set_pref("telemetry_enabled", body.enabled ? "true" : "false");
  return respond_telemetry_status(load_telemetry_status(*state.db, body.enabled));
}

http::Response preview_telemetry(const AppState& state, const http::Request&) {
  std::string payload = telemetry_event_payload(now_utc());
  try {
    state.db->set_pref("last_preview_payload", payload);
  } catch (const std::exception&) {
    // The preview answers the same whether or not it could be remembered.
  }
  try {
    state.db->set_pref("last_preview_at", format_stored_time(now_utc()));
  } catch (const std::exception&) {
  }
  // The payload is moved out here, after its last use above. shownAt is a new clock reading, so it
  // can be slightly later than the timestamp inside the payload.
  return respond_data(TelemetryPreview{std::move(payload), now_utc()});
}

}  // namespace varno
