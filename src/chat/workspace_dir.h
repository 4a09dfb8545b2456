// The workspace folder of a chat session: the session's own `workspace` setting when it is usable,
// else the automatic folder <data folder>/workspace/<session id>. Free functions; safe from any thread
// (the database read takes the Database's lock for one statement; folder creation is idempotent).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varno {

class Database;

// A setting is usable when something other than Unicode white space remains after trimming both ends.
// A usable setting is used as stored, untrimmed.
bool is_usable_workspace(const std::optional<std::string>& setting);

// True when `id` can be one plain folder name: not empty, only ASCII letters, digits, "-" and "_".
bool is_plain_folder_name(std::string_view id);

// The automatic folder of the session `session_id`, <data folder>/workspace/<session id>, created with
// its missing parents (a failure is left in `ec`, the path is still returned). Absent, with nothing
// created, when the id is no plain folder name.
std::optional<std::filesystem::path> make_automatic_workspace(std::string_view session_id,
                                                              std::error_code& ec);

// The session's folder, created with its missing parents. A session that is missing or cannot be read
// uses the automatic folder. Throws varno::Error: for an id that is no plain folder name when the
// automatic folder applies (nothing is created), and with the file system's text ("... (os error N)")
// when the folder cannot be created.
std::filesystem::path session_workspace_dir(Database& db, const std::string& session_id);

}  // namespace varno
