// The data folder and the user's profile folder.
#pragma once

#include <filesystem>

namespace varno {

// The user's profile folder: $HOME, then the password database; empty when neither gives one.
std::filesystem::path profile_dir();

// <profile>/.varno, or ./.varno when the profile folder cannot be found. Never fails, creates nothing.
std::filesystem::path data_dir();

// Makes sure the data folder exists and is the user's alone: created with rights 0700 (missing parents
// with the usual ones); an existing folder that others may enter or read is tightened to 0700, with a
// warning under "varno". Returns the folder. Throws varno::Error with the system's text when it cannot
// be created.
std::filesystem::path ensure_data_dir();

}  // namespace varno
