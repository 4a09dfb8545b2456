#include "shell/desktop_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/log.h"
#include "shell/asset_protocol.h"
#include "shell/window_frame.h"

namespace varno::shell {

// The bridge: the page's one way to the shell. Every command it carries is looked up in the access
// tables, which grant nothing, so each call's promise is rejected with the refusal.
const char* const kBridgeScript = R"js((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varno;
  const invoke = (command, args) =>
    channel
      ? channel.postMessage({ command: String(command), args: args === undefined ? null : args })
      : Promise.reject(new Error("the shell's channel is missing"));
  Object.defineProperty(window, "__VARNO_BRIDGE__", {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
  });
})();)js";

struct DesktopShell::Copy {
  DesktopShell* shell;
  CopyConnection connection;
  unsigned source = 0;
};

namespace {

// What a web view's bridge channel needs to judge a command: the shell and the window's label.
struct ViewChannel {
  const ShellContext* context;
  std::string label;
};

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const ShellContext*>(data);
  AssetAnswer a = answer_asset_request(*context->assets, context->configuration.security.csp,
                                       webkit_uri_scheme_request_get_uri(request));
  auto* body = new std::vector<unsigned char>(std::move(a.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status),
                                        a.status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response, a.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", a.content_type.c_str());
  if (a.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", a.content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  const auto* channel = static_cast<const ViewChannel*>(data);
  std::string command;
  if (jsc_value_is_object(value)) {
    JSCValue* name = jsc_value_object_get_property(value, "command");
    if (jsc_value_is_string(name)) {
      char* text = jsc_value_to_string(name);
      command = text;
      g_free(text);
    }
    g_object_unref(name);
  }
  if (auto refusal = command_refusal(*channel->context, channel->label, command)) {
    webkit_script_message_reply_return_error_message(reply, refusal->c_str());
  } else {
    // Nothing can be granted in this build, so nothing can get here; answer like an empty command.
    JSCValue* undefined = jsc_value_new_undefined(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, undefined);
    g_object_unref(undefined);
  }
  return TRUE;
}

// The page's side of the bridge for the window `label`: the bridge script put into every page before its
// scripts run, and the channel its messages arrive on, judged by `context`'s access tables.
WebKitUserContentManager* bridge_content(const ShellContext& context, const std::string& label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  auto* channel = new ViewChannel{&context, label};
  g_signal_connect_data(
      content, "script-message-with-reply-received::varno", G_CALLBACK(on_bridge_message), channel,
      [](gpointer p, GClosure*) { delete static_cast<ViewChannel*>(p); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "varno", nullptr);
  return content;
}

const char* termination_reason(int reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended on request";
    default:
      return "for an unknown reason";
  }
}

gboolean on_ending_signal(gpointer self) {
  static_cast<DesktopShell*>(self)->quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool software_rendering_only(const std::filesystem::path& dri) {
  if (const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
      forced != nullptr && *forced != '\0' && std::string_view(forced) != "0") {
    return true;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dri, ec)) {
    if (!entry.path().filename().string().starts_with("renderD")) continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
  }
  return true;
}

WebKitWebContext* make_web_context(const std::filesystem::path& web_data_dir, SchemeAnswer answer,
                                   void* data) {
  const std::string data_dir = (web_data_dir / "data").string();
  const std::string cache_dir = (web_data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  // The web process gives memory back long before it is large: the interface is one page, so its caches
  // hold little that is worth keeping.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMb);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.75);  // before: conservative < strict
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 10);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  // One page whose files come from memory: no page cache, no memory cache of resources.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer, data, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return context;
}

void apply_view_settings(WebKitWebView* view, bool software_rendering) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (software_rendering) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // No history to go back to: the interface switches its pages itself.
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

namespace {

// The window's web view in `web_context`, with the page content `content` (taken over) and the settings
// `spec` asks for besides those of every view.
WebKitWebView* make_web_view(WebKitWebContext* web_context, WebKitUserContentManager* content,
                             const WindowSpec& spec, bool software_rendering) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !spec.scripts_disabled);
  webkit_settings_set_enable_developer_extras(settings, spec.devtools);
  if (spec.user_agent) webkit_settings_set_user_agent(settings, spec.user_agent->c_str());
  apply_view_settings(view, software_rendering);
  // The shell takes file drops itself: a file dropped on the window never replaces the page.
  if (spec.shell_handles_file_drops) gtk_drag_dest_unset(GTK_WIDGET(view));
  return view;
}

}  // namespace

bool DesktopShell::open_display(int* argc, char*** argv) {
  g_set_prgname(std::string(kProgramName).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  // Without a GPU the window renders without compositing, where WebKit's DMA-BUF renderer has nothing to
  // do; left on, making the web context first probes it through two EGL displays on Mesa's software
  // rasterizer, and the web process is started only after that. Set here, while this is the only thread,
  // and never over the user's own choice.
  if (software_rendering_only()) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  return gtk_init_check(argc, argv);
}

DesktopShell::DesktopShell(std::unique_ptr<const ShellContext> context, std::filesystem::path web_data_dir)
    : context_(std::move(context)), web_data_dir_(std::move(web_data_dir)) {
  loop_ = g_main_loop_new(nullptr, FALSE);
}

DesktopShell::~DesktopShell() {
  if (guard_source_ != 0) g_source_remove(guard_source_);
  for (auto& [label, r] : recoveries_) {
    if (r.timer != 0) g_source_remove(r.timer);
  }
  for (auto& c : copies_) {
    if (c->source != 0) g_source_remove(c->source);
  }
  // The windows' destroy handler edits the maps: take them out and unhook it first.
  auto windows = std::move(windows_);
  windows_.clear();
  views_.clear();
  for (auto& [label, w] : windows) {
    g_signal_handlers_disconnect_by_data(w, this);
    gtk_widget_destroy(GTK_WIDGET(w));
  }
  if (web_context_ != nullptr) g_object_unref(web_context_);
  g_main_loop_unref(loop_);
}

void DesktopShell::create_windows() {
  if (web_context_ == nullptr) {
    web_context_ =
        make_web_context(web_data_dir_, answer_scheme_request, const_cast<ShellContext*>(context_.get()));
    software_rendering_ = software_rendering_only();
    logger("varno")->info("the window renders {}", software_rendering_
                                                       ? "without compositing (no GPU rendering available)"
                                                       : "with WebKit's compositing");
  }
  for (const auto& spec : context_->configuration.windows) {
    if (spec.create_at_start && !windows_.contains(spec.label)) create_window(spec);
  }
}

void DesktopShell::create_window(const WindowSpec& spec) {
  GtkWindow* win = make_window_frame(spec, context_->icon ? &*context_->icon : nullptr);
  WebKitWebView* view =
      make_web_view(web_context_, bridge_content(*context_, spec.label), spec, software_rendering_);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  watch_window(spec.label, win, view);

  const std::string uri = std::string(kWindowOrigin) + "/" + spec.page;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (spec.visible) gtk_widget_show(GTK_WIDGET(win));
}

// Forgets a closed window, its view and its recovery; the last one closed ends the event loop. A web view
// whose process ends is loaded again.
void DesktopShell::watch_window(const std::string& label, GtkWindow* win, WebKitWebView* view) {
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                     auto* shell = static_cast<DesktopShell*>(self);
                     for (auto it = shell->windows_.begin(); it != shell->windows_.end(); ++it) {
                       if (GTK_WIDGET(it->second) == w) {
                         shell->views_.erase(it->first);
                         if (auto r = shell->recoveries_.find(it->first); r != shell->recoveries_.end()) {
                           if (r->second.timer != 0) g_source_remove(r->second.timer);
                           shell->recoveries_.erase(r);
                         }
                         shell->windows_.erase(it);
                         break;
                       }
                     }
                     if (shell->windows_.empty()) shell->quit();
                   }),
                   this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  windows_.emplace(label, win);
  views_.emplace(label, view);
}

// A web process that ended leaves the last frame frozen in the window: load the interface again in a new
// one. Reloads that keep failing are spaced out, so a page that crashes its process at once does not spin.
void DesktopShell::on_web_process_terminated(WebKitWebView* view, int reason, void* data) {
  auto* self = static_cast<DesktopShell*>(data);
  std::string label;
  for (const auto& [l, v] : self->views_) {
    if (v == view) label = l;
  }
  const WindowSpec* spec = nullptr;
  for (const auto& s : self->context_->configuration.windows) {
    if (s.label == label) spec = &s;
  }
  if (spec == nullptr) return;
  const gint64 now = g_get_monotonic_time();
  Recovery& r = self->recoveries_[label];
  r.quick_failures = now - r.last_reload < 10 * G_USEC_PER_SEC ? r.quick_failures + 1 : 0;
  r.last_reload = now;
  const unsigned delay_ms =
      r.quick_failures == 0 ? 0u : std::min(30000u, 500u << std::min(r.quick_failures, 6));
  logger("varno")->error("the web view of window \"{}\" lost its process ({}); reloading the interface{}",
                         label, termination_reason(reason),
                         delay_ms == 0 ? std::string() : " in " + std::to_string(delay_ms) + " ms");
  const std::string uri = std::string(kWindowOrigin) + "/" + spec->page;
  if (delay_ms == 0) {
    webkit_web_view_load_uri(view, uri.c_str());
    return;
  }
  if (r.timer != 0) g_source_remove(r.timer);
  r.uri = uri;
  r.view = view;
  r.timer = g_timeout_add(
      delay_ms,
      +[](gpointer p) -> gboolean {
        auto* rec = static_cast<Recovery*>(p);
        rec->timer = 0;
        rec->last_reload = g_get_monotonic_time();
        webkit_web_view_load_uri(rec->view, rec->uri.c_str());
        return G_SOURCE_REMOVE;
      },
      &r);
}

GtkWindow* DesktopShell::window(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

WebKitWebView* DesktopShell::web_view(std::string_view label) const {
  const auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second;
}

void DesktopShell::listen_for_copies(SingleInstanceGuard guard, SingleInstanceCallback callback) {
  guard_.emplace(std::move(guard));
  on_copy_ = callback;
  guard_source_ =
      g_unix_fd_add(guard_->listen_fd(), G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(on_copy_waiting), this);
}

int DesktopShell::on_copy_waiting(int, unsigned, void* data) {
  auto* self = static_cast<DesktopShell*>(data);
  while (auto fd = self->guard_->accept_copy()) {
    if (self->copies_.size() >= 16) break;  // a flood of connections is not served all at once
    auto copy = std::make_unique<Copy>(Copy{self, CopyConnection(std::move(*fd))});
    copy->source =
        g_unix_fd_add(copy->connection.fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      reinterpret_cast<GUnixFDSourceFunc>(on_copy_readable), copy.get());
    self->copies_.push_back(std::move(copy));
  }
  return G_SOURCE_CONTINUE;
}

int DesktopShell::on_copy_readable(int, unsigned, void* data) {
  auto* copy = static_cast<Copy*>(data);
  if (!copy->connection.read_available()) return G_SOURCE_CONTINUE;
  copy->source = 0;  // removed by returning G_SOURCE_REMOVE
  copy->shell->finish_copy(copy);
  return G_SOURCE_REMOVE;
}

void DesktopShell::finish_copy(Copy* copy) {
  if (auto start = copy->connection.handover(); start && on_copy_ != nullptr) {
    on_copy_(*this, std::move(start->args), std::move(start->working_dir));
  }
  copy->connection.release();
  std::erase_if(copies_, [copy](const std::unique_ptr<Copy>& c) { return c.get() == copy; });
}

void DesktopShell::run(bool with_display, SetupHook setup) {
  if (with_display) create_windows();
  const unsigned sources[] = {g_unix_signal_add(SIGINT, on_ending_signal, this),
                              g_unix_signal_add(SIGTERM, on_ending_signal, this),
                              g_unix_signal_add(SIGHUP, on_ending_signal, this)};
  if (setup != nullptr) setup(*this);
  g_main_loop_run(loop_);
  for (unsigned s : sources) g_source_remove(s);
}

void DesktopShell::quit() {
  g_main_loop_quit(loop_);
}

void focus_main_window(DesktopShell& app, std::vector<std::string>, std::string) {
  GtkWindow* main = app.window(kMainWindow);
  if (main == nullptr) return;
  gtk_window_deiconify(main);
  gtk_widget_show(GTK_WIDGET(main));
  // The request comes from the user starting the program again, so it carries the X server's current
  // time: GDK's own stand-in (its last input event) is older than a focus change another program made
  // since, and the server ignores a focus request older than the last change.
  guint32 now = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(main));
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) now = gdk_x11_get_server_time(gdk_window);
#endif
  gtk_window_present_with_time(main, now);
}

}  // namespace varno::shell
