// The module's entry (built into "varno-window.so" only): opens the display and runs the desktop shell.
#include "shell/window_module.h"

#include <exception>

#include "shell/desktop_shell.h"

extern "C" __attribute__((visibility("default"))) varno::shell::WindowOutcome varno_window_run_v1(
    varno::shell::WindowRun* run) {
  using namespace varno::shell;
  if (!DesktopShell::open_display(run->argc, run->argv)) return WindowOutcome::no_display;
  try {
    DesktopShell app(std::move(*run->context), run->web_data_dir);
    if (*run->guard) app.listen_for_copies(std::move(**run->guard), focus_main_window);
    app.run(true, run->setup);
  } catch (const std::exception& e) {
    run->error = e.what();
    return WindowOutcome::failed;
  }
  return WindowOutcome::closed;
}
