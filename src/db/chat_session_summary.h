// One item of the chat session list: the session's id, title, model, last update and message count.
// A plain value; its JSON form belongs to the chat subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The same item as the database holds it, for writing a list without copying it: views of the row's
// texts (valid only during the visit) and the stored text of the last update.
struct ChatSessionSummaryView {
  std::string_view id;
  std::string_view title;
  std::optional<std::string_view> model_id;
  std::string_view updated_at_stored;
  std::int64_t message_count = 0;
};

}  // namespace varno
