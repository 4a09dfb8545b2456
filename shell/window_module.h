// The window's half of the program: the desktop shell over GTK 3 and WebKitGTK, built as the module
// "varno-window.so" that lies beside the program file. The program loads it only when a display may be
// there, so the API, a later copy's hand-over and the windowless mode never map those libraries. Module
// and program come from one build: the entry's symbol carries the version of `WindowRun`, and a module of
// another version is not loaded.
// Everything here is called on the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell_context.h"
#include "shell/single_instance.h"

namespace varno::shell {

class DesktopShell;

inline constexpr std::string_view kWindowModuleFile = "varno-window.so";
// The module's one exported symbol, a `WindowEntry`.
inline constexpr const char* kWindowEntrySymbol = "varno_window_run_v1";

// What the program hands the module. The module takes the context and the guard only when it opened a
// display; otherwise both are left where they are, for the windowless loop.
struct WindowRun {
  int* argc;
  char*** argv;
  std::unique_ptr<ShellContext>* context;
  std::optional<SingleInstanceGuard>* guard;
  std::filesystem::path web_data_dir;
  // The setup hook, called on the main thread once the windows exist.
  void (*setup)(DesktopShell& app);
  // Why the run failed (with WindowOutcome::failed).
  std::string error;
};

enum class WindowOutcome : int {
  closed = 0,      // the window's event loop ran and has ended
  no_display = 1,  // no display could be opened: nothing was taken
  failed = 2,      // the shell failed while running: `error` says why
};

using WindowEntry = WindowOutcome (*)(WindowRun* run);

// Whether a display may be there. False only when GTK could surely open none: no DISPLAY, no
// WAYLAND_DISPLAY and no Wayland socket at its default place, no GDK_BACKEND, no "--display" argument.
bool may_have_display(int argc, char** argv);

// The entry of the module beside the program file (platform::load_beside_program), loaded with its
// libraries; nothing, with the reason in `error`, when it is missing, cannot be loaded or is not this
// build's.
WindowEntry load_window_module(std::string& error);

}  // namespace varno::shell
