/*
 * Turns a download's status into its stored text and back through one table, indexed by the enum's
 * number.
 */
#include "db/download_status.h"

#include <array>
#include <utility>

namespace varno {
namespace {

// The order must follow the enum's values: completed is 3, so "completed" stands at index 3.
constexpr std::array<std::string_view, 7> kTexts = {"queued", "active",    "paused",     "completed",
                                                    "failed", "cancelled", "quarantined"};

}  // namespace

std::string_view download_status_text(DownloadStatus status) {
  auto index = static_cast<std::size_t>(status);
  return index < kTexts.size() ? kTexts[index] : kTexts[0];
}

DownloadStatus download_status_from_text(std::string_view text) {
  // Starts at 1 because index 0, queued, is also the answer when nothing matches.
  for (std::size_t i = 1; i < kTexts.size(); ++i) {
    if (kTexts[i] == text) return static_cast<DownloadStatus>(i);
  }
  return DownloadStatus::queued;
}

}  // namespace varno
