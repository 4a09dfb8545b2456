#include "fit/fit_json.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

namespace varno {
namespace {

// The text goes straight into the answer, most of it through a buffer on the stack: constant keys
// copied at their known sizes, numbers through to_chars, the three texts with the writer's escapes. A
// list of verdicts is most of its answer, so this is most of its cost.
class Piece {
 public:
  template <std::size_t N>
  Piece& text(const char (&literal)[N]) {
    std::memcpy(at_, literal, N - 1);
    at_ += N - 1;
    return *this;
  }
  Piece& number(std::uint64_t v) {
    at_ = std::to_chars(at_, end(), v).ptr;
    return *this;
  }
  Piece& number(std::int64_t v) {
    at_ = std::to_chars(at_, end(), v).ptr;
    return *this;
  }
  Piece& optional_number(const std::optional<std::uint64_t>& v) { return v ? number(*v) : text("null"); }
  // Appends what was written to `out` and starts again.
  void flush(std::string& out) {
    out.append(buf_, at_);
    at_ = buf_;
  }

 private:
  char* end() { return buf_ + sizeof buf_; }
  // The longest run between two flushes: ten keys and ten 20-digit numbers.
  char buf_[640];
  char* at_ = buf_;
};

// With `out` and `ram_at` given, the text so far goes to `out`, and ramAvailBytes's number is left out
// with its place in `out` in `ram_at`.
void put_breakdown(Piece& p, const FitBreakdown& b, std::string* out = nullptr,
                   std::size_t* ram_at = nullptr) {
  p.text("{\"weightsBytes\":").number(b.weights_bytes);
  p.text(",\"kvBytes\":").number(b.kv_bytes);
  p.text(",\"computeBufferBytes\":").number(b.compute_buffer_bytes);
  p.text(",\"cudaOverheadBytes\":").number(b.cuda_overhead_bytes);
  p.text(",\"vramAvailBytes\":").number(b.vram_avail_bytes);
  p.text(",\"ramAvailBytes\":");
  if (out != nullptr && ram_at != nullptr) {
    p.flush(*out);
    *ram_at = out->size();
  } else {
    p.number(b.ram_avail_bytes);
  }
  p.text(",\"headroomDisplayBytes\":").number(b.headroom_display_bytes);
  p.text(",\"headroomOsBytes\":").number(b.headroom_os_bytes);
  p.text(",\"comfortMarginBytes\":").number(b.comfort_margin_bytes);
  p.text(",\"totalNeedBytes\":").number(b.total_need_bytes).text("}");
}

}  // namespace

void append_fit_verdict_before_time(std::string& out, const FitVerdict& v, std::size_t* ram_at) {
  Piece p;
  out += "{\"modelId\":";
  json::append_quoted(out, v.model_id);
  out += ",\"quantLabel\":";
  json::append_quoted(out, v.quant_label);
  p.text(",\"contextLength\":").number(std::uint64_t{v.context_length});
  p.text(",\"kvTypeBytes\":").number(std::uint64_t{v.kv_type_bytes});
  p.text(",\"verdict\":\"");
  p.flush(out);
  out += fit_verdict_kind_text(v.verdict);
  p.text("\",\"nGpuLayers\":").number(std::int64_t{v.n_gpu_layers});
  p.text(",\"perBlockBytes\":").optional_number(v.per_block_bytes);
  p.text(",\"breakdown\":");
  p.flush(out);
  if (v.breakdown) {
    put_breakdown(p, *v.breakdown, &out, ram_at);
  } else {
    p.text("null");
  }
  p.text(",\"explainability\":");
  p.flush(out);
  json::append_quoted(out, v.explainability);
  out += ",\"computedAt\":\"";  // a time's characters never need an escape
}

void append_fit_verdict(std::string& out, const FitVerdict& v) {
  append_fit_verdict_before_time(out, v);
  append_json_time(out, v.computed_at);
  out += kFitVerdictTextEnd;
}

void write_fit_breakdown(json::Writer& w, const FitBreakdown& b) {
  Piece p;
  put_breakdown(p, b);
  std::string text;
  p.flush(text);
  w.raw(text);
}

void write_fit_verdict(json::Writer& w, const FitVerdict& v) {
  std::string text;
  text.reserve(kFitVerdictTextBytes);
  append_fit_verdict(text, v);
  w.raw(text);
}

}  // namespace varno
