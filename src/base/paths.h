// The data folder and the user's profile folder.
#pragma once

#include <filesystem>

namespace varno {

// The user's profile folder: $HOME, then the password database; empty when neither gives one.
std::filesystem::path profile_dir();

// <profile>/.varno, or ./.varno when the profile folder cannot be found. Never fails, creates nothing.
std::filesystem::path data_dir();

}  // namespace varno
