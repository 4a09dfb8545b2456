// One row of `chat_messages`: a message of a chat at its position (`ordinal`, from 0).
// A plain value; its JSON form belongs to the chat subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace varno {

struct ChatMessage {
  std::string id;  // UUID v4 text
  std::string session_id;
  std::string role;  // stored as given
  std::string content;
  std::optional<std::string> reasoning;
  std::optional<std::string> tools;  // an assistant turn's tool calls as JSON text, stored as given
  std::int64_t ordinal = 0;
  Timestamp created_at{};

  bool operator==(const ChatMessage&) const = default;
};

// The same row as the database holds it, for writing a chat without copying it: views of the row's
// texts (valid only during the visit) and the stored text of its time.
struct ChatMessageView {
  std::string_view id;
  std::string_view session_id;
  std::string_view role;
  std::string_view content;
  std::optional<std::string_view> reasoning;
  std::optional<std::string_view> tools;
  std::int64_t ordinal = 0;
  std::string_view created_at_stored;
};

}  // namespace varno
