// Loading one of the program's own modules: a shared object that lies beside the running program file,
// found through /proc/self/exe and never through the environment, the current folder or a search path.
// Safe from any thread (the dynamic loader serialises loading).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace varno::platform {

// The folder of the running program's file (the link /proc/self/exe), or an empty path when it cannot
// be read (the reason in `ec`).
std::filesystem::path program_folder(std::error_code& ec);

// Loads the module `file` from the program file's folder, with the libraries it needs, and finds
// `symbol` in it: the symbol's address, or nullptr with the reason in `error` (the module is missing or
// cannot be loaded, or it lacks the symbol, so it is not this program's; it is then unloaded again).
// A module once found stays loaded for the life of the process.
void* load_beside_program(std::string_view file, const char* symbol, std::string& error);

}  // namespace varno::platform
