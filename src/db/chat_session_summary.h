// One item of the chat session list: the session's id, title, model, last update and message count.
// A plain value; its JSON form belongs to the chat subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace varno {

struct ChatSessionSummary {
  std::string id;
  std::string title;
  std::optional<std::string> model_id;
  Timestamp updated_at{};
  std::int64_t message_count = 0;

  bool operator==(const ChatSessionSummary&) const = default;
};

}  // namespace varno
