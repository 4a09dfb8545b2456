// The privacy routes: the network log, and the telemetry switch with the preview of the one event it
// would send. Nothing here ever sends telemetry or opens a connection.
#pragma once

#include <string>

#include "api/app_state.h"
#include "api/kept_text.h"
#include "api/telemetry_status.h"
#include "http/message.h"
#include "json/reader.h"

namespace varno {

// The request bodies of these routes, with their field tables for the body reader.
// POST /api/privacy/telemetry/toggle.
struct ToggleReq {
  bool enabled = false;
};

const json::Record<ToggleReq>& json_record(json::Type<ToggleReq>);

// Where the preview says the event would go. Only ever shown as text.
#ifndef VARNO_TELEMETRY_ENDPOINT
#define VARNO_TELEMETRY_ENDPOINT "https://telemetry.varno.app/v1/events"
#endif
inline constexpr std::string_view kTelemetryEndpoint = VARNO_TELEMETRY_ENDPOINT;

http::Response get_network_log(const AppState& state, const http::Request& req);
// GET /api/privacy/telemetry/status, kept in `kept` until the next write; and that kept answer while it
// holds (none otherwise; never builds or waits).
http::Response get_telemetry_status(const AppState& state, const http::Request& req, KeptText& kept);
std::optional<http::Response> kept_telemetry_status(const AppState& state, const http::Request& req,
                                                    KeptText& kept);
http::Response toggle_telemetry(const AppState& state, const http::Request& req);
http::Response preview_telemetry(const AppState& state, const http::Request& req);

TelemetryStatus load_telemetry_status(Database& db, bool enabled);

// The compact JSON text of the telemetry event for `now`.
std::string telemetry_event_payload(Timestamp now);

}  // namespace varno
