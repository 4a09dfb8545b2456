// The JSON forms of download and installed-model records, as every answer carries them: compact, keys
// in declared order, every key present, absent values as null, times as "...Z" text. The `write_json`
// overloads plug the records into json::Writer's dispatch (lists, envelopes). Pure; any thread.
#pragma once

#include "db/download_record.h"
#include "db/download_status.h"
#include "db/installed_model.h"
#include "db/model_source.h"
#include "json/writer.h"

namespace varno {

void write_download_status(json::Writer& w, DownloadStatus status);
void write_model_source(json::Writer& w, ModelSource source);

// id, modelId, quantLabel, url, targetPath, totalBytes, receivedBytes, sha256Expected, status,
// startedAt, updatedAt, error, throughputBps, etaSeconds.
void write_download_record(json::Writer& w, const DownloadRecord& r);
// id, modelId, quantLabel, path, bytes, sha256, source, installedAt, ollamaTag, ollamaDigest,
// architecture, needsNewerRuntime.
void write_installed_model(json::Writer& w, const InstalledModel& m);

inline void write_json(json::Writer& w, const DownloadRecord& r) {
  write_download_record(w, r);
}
inline void write_json(json::Writer& w, const InstalledModel& m) {
  write_installed_model(w, m);
}

}  // namespace varno
