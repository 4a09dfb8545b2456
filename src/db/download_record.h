// One row of `downloads`: a model download with its progress figures. A plain value; its JSON form
// belongs to the download subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "db/download_status.h"

namespace varno {

struct DownloadRecord {
  std::string id;
  std::string model_id;  // the catalog entry's id
  std::string quant_label;
  std::string url;                // where the file is fetched from
  std::string target_path;        // the file being written
  std::uint64_t total_bytes = 0;  // the size pinned by the catalog
  std::uint64_t received_bytes = 0;
  std::string sha256_expected;
  DownloadStatus status = DownloadStatus::queued;
  Timestamp started_at{};
  Timestamp updated_at{};
  std::optional<std::string> error;
  std::uint64_t throughput_bps = 0;  // bytes per second
  std::optional<std::uint64_t> eta_seconds;

  bool operator==(const DownloadRecord&) const = default;
};

}  // namespace varno
