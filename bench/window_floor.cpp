// The floor under the window's launch: a bare GTK window titled "Varno" with one web view made the way the
// shell makes it (the same rendering choice, cache model and settings), showing either a blank page in the
// interface's background colour (the default) or, with "--interface", the embedded interface through the
// same scheme handler, with no API server, database or single-instance guard beside it. bench/window_bench.py
// starts it beside the program (`--launches`), so the time WebKit itself needs to paint a page on this
// machine is measured in the same run as the program's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

void answer(WebKitURISchemeRequest* request, void*) {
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
  if (!DesktopShell::open_display(&argc, &argv)) return 1;
  WebKitWebContext* context =
      make_web_context(std::string(g_get_home_dir()) + "/.varno-floor", answer, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Varno");
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 900);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  apply_view_settings(view, software_rendering_only());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, (std::string(kWindowOrigin) + "/index.html").c_str());
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
