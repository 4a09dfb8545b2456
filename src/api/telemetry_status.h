// The data of the telemetry status and toggle answers: the switch and the last preview shown.
// A plain value; copy it freely between threads.
#pragma once

#include <optional>
#include <string>

#include "base/time.h"

namespace varno {

struct TelemetryStatus {
  bool enabled = false;
  std::optional<std::string> lastPreviewPayload;
  std::optional<Timestamp> lastPreviewAt;
};

}  // namespace varno
