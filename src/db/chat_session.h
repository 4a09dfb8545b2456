// One row of `chat_sessions`: a chat with its generation settings. A plain value; its JSON form
// belongs to the chat subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace varno {

struct ChatSession {
  std::string id;
  std::string title;
  std::optional<std::string> model_id;
  std::string system_prompt;
  float temperature = 0;  // stored widened to 64 bits
  float top_p = 0;        // stored widened to 64 bits
  std::int64_t max_tokens = 0;
  std::optional<std::string> workspace;  // a folder chosen for the chat
  bool web_enabled = false;
  bool auto_approve = false;
  Timestamp created_at{};
  Timestamp updated_at{};

  bool operator==(const ChatSession&) const = default;
};

}  // namespace varno
