// The floor under the window's launch: a bare GTK window titled "Varno" with one web view made the way the
// shell makes it (the same rendering choice, cache model and settings), showing either a blank page in the
// interface's background colour (the default) or, with "--interface", the embedded interface through the
// same scheme handler, with no API server, database or single-instance guard beside it. bench/window_bench.py
// starts it beside the program (`--launches`), so the time WebKit itself needs to paint a page on this
// machine is measured in the same run as the program's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell/asset_protocol.h"
#include "shell/desktop_shell.h"
#include "shell/interface_assets.h"

namespace {

using namespace varno::shell;

// The interface's dark background (--paper), which bench/window_bench.py takes for painted.
constexpr const char* kBlankPage =
    "<!doctype html><html><head><meta charset=\"UTF-8\"></head>"
    "<body style=\"margin:0;background:#15120d\"></body></html>";

bool g_interface = false;

void answer(WebKitURISchemeRequest* request, gpointer) {
  std::vector<unsigned char> body;
  std::string type = "text/html";
  if (g_interface) {
    AssetAnswer a = answer_asset_request(embedded_interface_assets(), "", webkit_uri_scheme_request_get_uri(request));
    body = std::move(a.body);
    type = a.content_type;
  } else {
    body.assign(kBlankPage, kBlankPage + std::strlen(kBlankPage));
  }
  auto* kept = new std::vector<unsigned char>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      kept->data(), kept->size(), [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); }, kept);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--interface") == 0) g_interface = true;
  }
  const bool software = software_rendering_only();
  if (software) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  if (!gtk_init_check(&argc, &argv)) return 1;

  const std::string home = g_get_home_dir();
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", (home + "/.varno-floor/data").c_str(),
                                      "base-cache-directory", (home + "/.varno-floor/cache").c_str(), nullptr);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Varno");
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 900);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (software) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, (std::string(kWindowOrigin) + "/index.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
