// The program's side of the window module: whether to load it, and loading it.
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <system_error>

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
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    error = "cannot find the program file: " + ec.message();
    return nullptr;
  }
  const std::filesystem::path path = program.parent_path() / kWindowModuleFile;
  // Once its entry is found the module stays: the libraries it brings are never unloaded.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    error = std::string("cannot load the window module: ") + ::dlerror();
    return nullptr;
  }
  void* entry = ::dlsym(module, kWindowEntrySymbol);
  if (entry == nullptr) {
    ::dlclose(module);
    error = "the window module " + path.string() + " is not this program's (no " + kWindowEntrySymbol + ")";
    return nullptr;
  }
  return reinterpret_cast<WindowEntry>(entry);
}

}  // namespace varno::shell
