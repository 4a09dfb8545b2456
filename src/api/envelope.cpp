/*
 * Writes the success body in two halves around its payload and the failure body in one chain, each
 * into a string that becomes the response's body.
 */
#include "api/envelope.h"

#include <nlohmann/json.hpp>

namespace varno {

// Leaves the object open right after the `data` key, so exactly one value must be written before
// finish_ok_body.
void begin_ok_body(json::Writer& w) {
  w.begin_object().member("ok", true).key("data");
}

void finish_ok_body(json::Writer& w) {
  w.key("error").null().end_object();
}

http::Response error_response(unsigned status, std::string text) {
  std::string body;
  body.reserve(128);
  // The writer is a temporary that ends with this statement, before `body` is moved into the
  // response.
  json::Writer(body).begin_object().member("ok", false).key("data").null().member("error", text).end_object();
  return http::json_response(status, std::move(body));
}

http::Response respond_ok_empty(bool flag) {
  return respond_data(flag);
}

http::Response respond_json_value(const nlohmann::json& value) {
  return respond_data(value);
}

void write_json(json::Writer& w, const TelemetryStatus& s) {
  w.begin_object()
      .member("enabled", s.enabled)
      .member("lastPreviewPayload", s.lastPreviewPayload)
      .member("lastPreviewAt", s.lastPreviewAt)
      .end_object();
}

http::Response respond_telemetry_status(const TelemetryStatus& status) {
  return respond_data(status);
}

void write_n_gpu_layers_entry(json::Writer& w, std::int32_t n_gpu_layers) {
  w.member("nGpuLayers", n_gpu_layers);
}

}  // namespace varno
