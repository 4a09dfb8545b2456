#include "library/records_json.h"

namespace varno {

void write_download_status(json::Writer& w, DownloadStatus status) {
  w.string(download_status_text(status));
}

void write_model_source(json::Writer& w, ModelSource source) {
  w.string(model_source_text(source));
}

void write_download_record(json::Writer& w, const DownloadRecord& r) {
  w.begin_object()
      .member("id", r.id)
      .member("modelId", r.model_id)
      .member("quantLabel", r.quant_label)
      .member("url", r.url)
      .member("targetPath", r.target_path)
      .member("totalBytes", r.total_bytes)
      .member("receivedBytes", r.received_bytes)
      .member("sha256Expected", r.sha256_expected);
  w.key("status");
  write_download_status(w, r.status);
  w.member("startedAt", r.started_at)
      .member("updatedAt", r.updated_at)
      .member("error", r.error)
      .member("throughputBps", r.throughput_bps)
      .member("etaSeconds", r.eta_seconds)
      .end_object();
}

void write_installed_model(json::Writer& w, const InstalledModel& m) {
  w.begin_object()
      .member("id", m.id)
      .member("modelId", m.model_id)
      .member("quantLabel", m.quant_label)
      .member("path", m.path)
      .member("bytes", m.bytes)
      .member("sha256", m.sha256);
  w.key("source");
  write_model_source(w, m.source);
  w.member("installedAt", m.installed_at)
      .member("ollamaTag", m.ollama_tag)
      .member("ollamaDigest", m.ollama_digest)
      .member("architecture", m.architecture)
      .member("needsNewerRuntime", m.needs_newer_runtime)
      .end_object();
}

}  // namespace varno
