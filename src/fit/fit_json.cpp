#include "fit/fit_json.h"

#include "api/envelope.h"

namespace varno {

void write_fit_breakdown(json::Writer& w, const FitBreakdown& b) {
  w.begin_object()
      .member("weightsBytes", b.weights_bytes)
      .member("kvBytes", b.kv_bytes)
      .member("computeBufferBytes", b.compute_buffer_bytes)
      .member("cudaOverheadBytes", b.cuda_overhead_bytes)
      .member("vramAvailBytes", b.vram_avail_bytes)
      .member("ramAvailBytes", b.ram_avail_bytes)
      .member("headroomDisplayBytes", b.headroom_display_bytes)
      .member("headroomOsBytes", b.headroom_os_bytes)
      .member("comfortMarginBytes", b.comfort_margin_bytes)
      .member("totalNeedBytes", b.total_need_bytes)
      .end_object();
}

void write_fit_verdict(json::Writer& w, const FitVerdict& v) {
  w.begin_object()
      .member("modelId", v.model_id)
      .member("quantLabel", v.quant_label)
      .member("contextLength", v.context_length)
      .member("kvTypeBytes", v.kv_type_bytes)
      .member("verdict", fit_verdict_kind_text(v.verdict));
  write_n_gpu_layers_entry(w, v.n_gpu_layers);
  w.member("perBlockBytes", v.per_block_bytes)
      .member("breakdown", v.breakdown)
      .member("explainability", v.explainability)
      .member("computedAt", v.computed_at)
      .end_object();
}

}  // namespace varno
