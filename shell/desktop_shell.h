// The desktop window shell over GTK 3 and WebKitGTK: it owns the `ShellContext`, creates the windows the
// context declares, answers the web view's requests to the window's origin (varno://app) from the
// embedded interface files with the content-security policy as a response header, puts the bridge object
// `window.__VARNO_BRIDGE__` into every page before its scripts run and refuses every command sent through
// it, and reads the single-instance guard's hand-overs. Everything here runs on the main thread (the
// thread of GLib's default main context); nothing is safe to call from another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_context.h"
#include "shell/single_instance.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _GMainLoop GMainLoop;

namespace varno::shell {

class DesktopShell;

// True when the machine offers no GPU that WebKit could render with: no DRM render node in `dri` can be
// opened, or Mesa is told to render in software (LIBGL_ALWAYS_SOFTWARE). WebKit's compositor would then
// run on a software OpenGL, which costs whole cores for the smallest animation; the window renders without
// compositing instead.
bool software_rendering_only(const std::filesystem::path& dri = "/dev/dri");

// Called by the guard in the running copy once for every later start, on the main thread.
using SingleInstanceCallback = void (*)(DesktopShell& app, std::vector<std::string> args, std::string cwd);
// Called once the event loop is ready and the windows exist (or, without a display, right away).
using SetupHook = void (*)(DesktopShell& app);

// The web process's memory limit; past half of it WebKit starts giving memory back.
constexpr unsigned kWebProcessMemoryLimitMb = 320;

// What answers the window origin's requests (`kAssetScheme`); `data` is what was given with it.
using SchemeAnswer = void (*)(WebKitURISchemeRequest* request, void* data);

// The web context the windows share: their local storage and cache kept under `web_data_dir` (data/,
// cache/), the web process's memory limit, the cache model of one page whose files come from memory, and
// the window's origin answered by `answer`, registered as secure and CORS-enabled.
WebKitWebContext* make_web_context(const std::filesystem::path& web_data_dir, SchemeAnswer answer,
                                   void* data);

// The settings every window's view takes whatever the window: no page cache (the interface switches its
// pages itself) and, when `software_rendering`, no compositing.
void apply_view_settings(WebKitWebView* view, bool software_rendering);

// The web page script that defines the bridge object (exposed for tests).
extern const char* const kBridgeScript;

class DesktopShell {
 public:
  // Opens the display (GTK's own arguments are taken out of argv): false when there is none.
  static bool open_display(int* argc, char*** argv);

  // `web_data_dir` keeps the web view's local storage and cache between runs.
  DesktopShell(std::unique_ptr<const ShellContext> context, std::filesystem::path web_data_dir);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  const ShellContext& context() const { return *context_; }

  // Creates every window the context marks to be created at start. Requires an open display.
  void create_windows();
  // The window (or its web view) with this label, or nothing.
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

  // Reads later copies' hand-overs on the event loop and passes each to `callback`.
  void listen_for_copies(SingleInstanceGuard guard, SingleInstanceCallback callback);

  // Runs the event loop: creates the windows when a display is open, calls `setup`, and returns once the
  // last window was closed or SIGINT, SIGTERM or SIGHUP arrived.
  void run(bool with_display, SetupHook setup);
  void quit();

 private:
  struct Copy;
  // How the window's web view came back from its web process's ends.
  struct Recovery {
    std::int64_t last_reload = 0;  // microseconds of the monotonic clock
    int quick_failures = 0;
    unsigned timer = 0;
    WebKitWebView* view = nullptr;
    std::string uri;
  };
  void create_window(const WindowSpec& spec);
  void watch_window(const std::string& label, GtkWindow* win, WebKitWebView* view);
  static void on_web_process_terminated(WebKitWebView* view, int reason, void* self);
  static int on_copy_waiting(int fd, unsigned condition, void* self);
  static int on_copy_readable(int fd, unsigned condition, void* copy);
  void finish_copy(Copy* copy);

  std::unique_ptr<const ShellContext> context_;
  std::filesystem::path web_data_dir_;
  WebKitWebContext* web_context_ = nullptr;
  bool software_rendering_ = false;
  GMainLoop* loop_ = nullptr;
  std::map<std::string, GtkWindow*, std::less<>> windows_;
  std::map<std::string, WebKitWebView*, std::less<>> views_;
  std::optional<SingleInstanceGuard> guard_;
  SingleInstanceCallback on_copy_ = nullptr;
  unsigned guard_source_ = 0;
  std::vector<std::unique_ptr<Copy>> copies_;
  std::map<std::string, Recovery, std::less<>> recoveries_;
};

// The single-instance callback: brings the window "main" back in front (restored, shown, focused); the
// hand-over's arguments and folder are not used. Nothing happens when there is no such window.
void focus_main_window(DesktopShell& app, std::vector<std::string> args, std::string cwd);

}  // namespace varno::shell
