// The floor under the window's launch: a bare GTK window titled "Varno" with one web view made the way the
// shell makes it (the same rendering choice, cache model and settings), showing either a blank page in the
// interface's background colour (the default) or, with "--interface", the embedded interface through the
// same scheme handler, with no API server, database or single-instance guard beside it. bench/window_bench.py
// starts it beside the program (`--launches`), so the time WebKit itself needs to paint a page on this
// machine is measured in the same run as the program's.
//
// The blank page can carry what the window does while idle, for WebKit's own idle cost beside the program's
// (`--floors`): with "--pulse", one 7 px live dot with the interface's "pulse" keyframes, moved the way the
// interface paces it (ten frames a second, the transparent stretch drawn once); with "--poll", the status
// poll: GET /api/hardware and GET /api/runtime/status of http://127.0.0.1:9518 together once a second, each
// with the interface's JSON content type (so each route's preflight comes every 5 s), answers parsed.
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
constexpr const char* kPageHead =
    "<!doctype html><html><head><meta charset=\"UTF-8\"></head>"
    "<body style=\"margin:0;background:#15120d\">";
constexpr const char* kPageTail = "</body></html>";

// The sidebar's live dot (--ok on the card's --panel), its keyframes as the interface's style sheet gives
// them, the style sheet's animation held paused and a copy of its effect on no timeline moved by hand.
constexpr const char* kPulse =
    "<style>.livedot{position:absolute;left:40px;top:700px;width:7px;height:7px;border-radius:50%;"
    "background:#4fa97c;box-shadow:0 0 0 0 color-mix(in oklab,#4fa97c 60%,transparent);animation:pulse 2s "
    "infinite}@keyframes pulse{0%{box-shadow:0 0 0 0 color-mix(in oklab,#4fa97c 55%,transparent)}"
    "70%{box-shadow:0 0 0 7px transparent}100%{box-shadow:0 0 0 0 transparent}}</style>"
    "<div style=\"position:absolute;left:16px;top:680px;width:200px;height:60px;background:#1c1813\">"
    "</div><span class=\"livedot\" id=\"dot\"></span><script>"
    "const source=dot.getAnimations()[0];source.pause();"
    "const copy=new Animation(new KeyframeEffect(dot,source.effect.getKeyframes(),"
    "source.effect.getTiming()),null);const start=performance.now();let drawn=0;"
    "setInterval(()=>{const t=performance.now()-start,p=(t%2000)/2000,q=(drawn%2000)/2000;"
    "if(p>=0.7&&q>=0.7&&Math.floor(t/2000)===Math.floor(drawn/2000))return;"
    "copy.currentTime=t;drawn=t;},100);</script>";

constexpr const char* kPoll =
    "<script>const get=(path)=>fetch('http://127.0.0.1:9518'+path,{headers:{'Content-Type':"
    "'application/json'}}).then((r)=>r.text()).then((t)=>JSON.parse(t)).catch(()=>null);"
    "window.answers=0;setInterval(()=>{Promise.all([get('/api/hardware'),get('/api/runtime/status')])"
    ".then(([a,b])=>{if(a&&a.ok&&b&&b.ok)window.answers++;});},1000);</script>";

bool g_interface = false;
bool g_live_dot = false;
bool g_status_poll = false;

void answer(WebKitURISchemeRequest* request, void*) {
  std::vector<unsigned char> body;
  std::string type = "text/html";
  if (g_interface) {
    AssetAnswer a =
        answer_asset_request(embedded_interface_assets(), "", webkit_uri_scheme_request_get_uri(request));
    body = std::move(a.body);
    type = a.content_type;
  } else {
    std::string page = kPageHead;
    if (g_live_dot) page += kPulse;
    if (g_status_poll) page += kPoll;
    page += kPageTail;
    body.assign(page.begin(), page.end());
  }
  auto* kept = new std::vector<unsigned char>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      kept->data(), kept->size(), [](gpointer p) { delete static_cast<std::vector<unsigned char>*>(p); },
      kept);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--interface") == 0) g_interface = true;
    if (std::strcmp(argv[i], "--pulse") == 0) g_live_dot = true;
    if (std::strcmp(argv[i], "--poll") == 0) g_status_poll = true;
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
