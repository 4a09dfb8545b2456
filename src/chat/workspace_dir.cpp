/*
 * Finds the folder a chat session works in and makes sure it exists. A stored setting with visible
 * text wins; otherwise the session id becomes the last folder name below the data folder, after a
 * check of its characters. Both branches share one error code, which becomes an exception at the
 * end.
 */
#include "chat/workspace_dir.h"

#include "base/error.h"
#include "base/paths.h"
#include "base/text.h"
#include "db/database.h"
#include "platform/os_error.h"

namespace varno {

bool is_usable_workspace(const std::optional<std::string>& setting) {
  return setting && !trim_white_space(*setting).empty();
}

bool is_plain_folder_name(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::filesystem::path> make_automatic_workspace(std::string_view session_id,
                                                              std::error_code& ec) {
  // The check comes before the path is built: an id like "../x" fails on its first character and
  // creates nothing.
  if (!is_plain_folder_name(session_id)) return std::nullopt;
  auto dir = data_dir() / "workspace" / session_id;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::filesystem::path session_workspace_dir(Database& db, const std::string& session_id) {
  std::optional<std::string> setting;
  try {
    if (auto session = db.get_chat_session(session_id)) setting = std::move(session->workspace);
  } catch (const std::exception&) {
    // A session that cannot be read gets its automatic folder, like a missing one.
  }
  std::error_code ec;
  std::filesystem::path dir;
  if (is_usable_workspace(setting)) {
    dir = *setting;
    std::filesystem::create_directories(dir, ec);
  } else {
    auto automatic = make_automatic_workspace(session_id, ec);
    if (!automatic) throw Error("session id cannot be used as a workspace folder name");
    dir = std::move(*automatic);
  }
  // A folder that already exists sets no error, so repeated calls pass here.
  if (ec) throw Error(platform::os_error_text(ec));
  return dir;
}

}  // namespace varno
