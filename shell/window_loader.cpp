// The program's side of the window module: whether to load it, and loading it.
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/module_loader.h"
#include "shell/window_module.h"

namespace varno::shell {
namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool may_have_display(int argc, char** argv) {
  if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("GDK_BACKEND")) return true;
  // Without WAYLAND_DISPLAY a Wayland client still tries "wayland-0" in the runtime folder.
  if (set("XDG_RUNTIME_DIR")) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "wayland-0", ec))
      return true;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--display")) return true;
  }
  return false;
}

WindowEntry load_window_module(std::string& error) {
  void* entry = platform::load_beside_program(kWindowModuleFile, kWindowEntrySymbol, error);
  if (entry == nullptr) {
    error = "cannot load the window module: " + error;
    return nullptr;
  }
  return reinterpret_cast<WindowEntry>(entry);
}

}  // namespace varno::shell
