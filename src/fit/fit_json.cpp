#include "fit/fit_json.h"

#include <charconv>

namespace varno {
namespace {

// The text goes straight into the answer: constant keys, numbers through to_chars, the three texts with
// the writer's escapes. A list of verdicts is most of its answer, so this is most of its cost.
void append_number(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_number(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_breakdown(std::string& out, const FitBreakdown& b) {
  out += "{\"weightsBytes\":";
  append_number(out, b.weights_bytes);
  out += ",\"kvBytes\":";
  append_number(out, b.kv_bytes);
  out += ",\"computeBufferBytes\":";
  append_number(out, b.compute_buffer_bytes);
  out += ",\"cudaOverheadBytes\":";
  append_number(out, b.cuda_overhead_bytes);
  out += ",\"vramAvailBytes\":";
  append_number(out, b.vram_avail_bytes);
  out += ",\"ramAvailBytes\":";
  append_number(out, b.ram_avail_bytes);
  out += ",\"headroomDisplayBytes\":";
  append_number(out, b.headroom_display_bytes);
  out += ",\"headroomOsBytes\":";
  append_number(out, b.headroom_os_bytes);
  out += ",\"comfortMarginBytes\":";
  append_number(out, b.comfort_margin_bytes);
  out += ",\"totalNeedBytes\":";
  append_number(out, b.total_need_bytes);
  out += '}';
}

}  // namespace

void append_fit_verdict(std::string& out, const FitVerdict& v) {
  out += "{\"modelId\":";
  json::append_quoted(out, v.model_id);
  out += ",\"quantLabel\":";
  json::append_quoted(out, v.quant_label);
  out += ",\"contextLength\":";
  append_number(out, std::uint64_t{v.context_length});
  out += ",\"kvTypeBytes\":";
  append_number(out, std::uint64_t{v.kv_type_bytes});
  out += ",\"verdict\":\"";
  out += fit_verdict_kind_text(v.verdict);
  out += "\",\"nGpuLayers\":";
  append_number(out, std::int64_t{v.n_gpu_layers});
  out += ",\"perBlockBytes\":";
  if (v.per_block_bytes) {
    append_number(out, *v.per_block_bytes);
  } else {
    out += "null";
  }
  out += ",\"breakdown\":";
  if (v.breakdown) {
    append_breakdown(out, *v.breakdown);
  } else {
    out += "null";
  }
  out += ",\"explainability\":";
  json::append_quoted(out, v.explainability);
  out += ",\"computedAt\":\"";  // a time's characters never need an escape
  out += format_json_time(v.computed_at);
  out += "\"}";
}

void write_fit_breakdown(json::Writer& w, const FitBreakdown& b) {
  std::string text;
  text.reserve(kFitVerdictTextBytes);
  append_breakdown(text, b);
  w.raw(text);
}

void write_fit_verdict(json::Writer& w, const FitVerdict& v) {
  std::string text;
  text.reserve(kFitVerdictTextBytes);
  append_fit_verdict(text, v);
  w.raw(text);
}

}  // namespace varno
