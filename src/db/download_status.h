// The state of one download. Stored in `downloads.status` as its text; the numeric value (0 to 6, the
// order below) is also what the download manager keeps in its requested-status flags.
// Plain values: safe to use from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace varno {

enum class DownloadStatus : std::uint8_t {
  queued = 0,
  active = 1,
  paused = 2,
  completed = 3,
  failed = 4,
  cancelled = 5,
  quarantined = 6,
};

// "queued", "active", "paused", "completed", "failed", "cancelled" or "quarantined".
std::string_view download_status_text(DownloadStatus status);

// Exact, case-sensitive match of the texts above; every other text (also "Active" or "") is queued.
DownloadStatus download_status_from_text(std::string_view text);

}  // namespace varno
