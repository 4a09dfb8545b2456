// The one JSON shape of every /api answer, {"ok":...,"data":...,"error":...}, and the writers that
// build whole answers with it. Writers work on their own buffer: call them from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/telemetry_status.h"
#include "http/message.h"
#include "json/writer.h"

namespace varno {

// `ok`, then `data` (null when absent), then `error` (null when absent); no other key.
template <class T>
struct ApiEnvelope {
  bool ok = false;
  std::optional<T> data;
  std::optional<std::string> error;
};

template <class T>
void write_json(json::Writer& w, const ApiEnvelope<T>& e) {
  w.begin_object().member("ok", e.ok).member("data", e.data).member("error", e.error).end_object();
}

// The start of a success body: `{"ok":true,"data":` with the writer placed to write the payload.
// Close it with finish_ok_body.
void begin_ok_body(json::Writer& w);
void finish_ok_body(json::Writer& w);

// Every handler failure: {"ok":false,"data":null,"error":text} with `status` (500 from every caller).
http::Response error_response(unsigned status, std::string text);

// {"ok":true,"data":true,"error":null}; false only for a tool decision without a pending approval.
http::Response respond_ok_empty(bool flag = true);

// A free JSON value as `data`, unchanged (null included) except that object keys come sorted.
http::Response respond_json_value(const nlohmann::json& value);

// Any value the writer's dispatch takes (records with write_json, lists, optionals, scalars) as `data`.
namespace detail {
// Room for the envelope and a list's elements at a typical record's size, so a long list is written
// into one buffer instead of being copied as it doubles.
template <class T>
std::size_t answer_capacity(const T& value) {
  if constexpr (json::detail::is_vector<T>::value) {
    return 128 + value.size() * 256;
  } else {
    return 128;
  }
}
}  // namespace detail

// The body alone, for an answer whose text is kept (respond_data's body, byte for byte).
template <class T>
std::string data_body(const T& value) {
  std::string body;
  body.reserve(detail::answer_capacity(value));
  json::Writer w(body);
  begin_ok_body(w);
  w.value(value);
  finish_ok_body(w);
  return body;
}

template <class T>
http::Response respond_data(const T& value) {
  return http::json_response(200, data_body(value));
}

// {"enabled":...,"lastPreviewPayload":...,"lastPreviewAt":...} as `data`.
void write_json(json::Writer& w, const TelemetryStatus& s);
http::Response respond_telemetry_status(const TelemetryStatus& status);

// Writes the member "nGpuLayers" into the object being written.
void write_n_gpu_layers_entry(json::Writer& w, std::int32_t n_gpu_layers);

}  // namespace varno
