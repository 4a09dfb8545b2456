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

std::filesystem::path session_workspace_dir(Database& db, const std::string& session_id) {
  std::optional<std::string> setting;
  try {
    if (auto session = db.get_chat_session(session_id)) setting = std::move(session->workspace);
  } catch (const std::exception&) {
    // A session that cannot be read gets its automatic folder, like a missing one.
  }
  std::filesystem::path dir;
  if (is_usable_workspace(setting)) {
    dir = *setting;
  } else {
    if (!is_plain_folder_name(session_id)) {
      throw Error("session id cannot be used as a workspace folder name");
    }
    dir = data_dir() / "workspace" / session_id;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error(platform::os_error_text(ec));
  return dir;
}

}  // namespace varno
