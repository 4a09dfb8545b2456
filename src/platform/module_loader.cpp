/*
 * Loads a shared object by its full path in the program's folder and returns the address of one
 * symbol in it; the handle is not kept on success, so the module stays loaded.
 */
#include "platform/module_loader.h"

#include <dlfcn.h>

namespace varno::platform {

std::filesystem::path program_folder(std::error_code& ec) {
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : program.parent_path();
}

void* load_beside_program(std::string_view file, const char* symbol, std::string& error) {
  std::error_code ec;
  const std::filesystem::path folder = program_folder(ec);
  if (ec) {
    error = "cannot find the program file: " + ec.message();
    return nullptr;
  }
  const std::filesystem::path path = folder / file;
  // RTLD_NOW makes an unresolved function fail here, with a reason, rather than at its first call.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    error = why != nullptr ? why : path.string() + ": cannot be loaded";
    return nullptr;
  }
  void* address = ::dlsym(module, symbol);
  if (address == nullptr) {
    ::dlclose(module);
    error = path.string() + " is not this program's (no " + symbol + ")";
    return nullptr;
  }
  return address;
}

}  // namespace varno::platform
