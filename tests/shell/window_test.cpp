// The window under a private X server: the window "main" made from the context, the embedded page in a
// real WebKit web view (its scripts, policy and bridge, and its requests to the real API server), the
// single-instance callback, and the real program started twice.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "shell/desktop_shell.h"
#include "shell/interface_assets.h"
#include "shell/shell_context.h"
#include "support/temp_home.h"
#include "support/varno_process.h"
#include "web_view_script.h"
#include "x11_probe.h"
#include "xvfb.h"

namespace varno::shell {
// The tests below rely on this fixture's pages: they set window.moduleRan, window.bridgeAtStart
// and window.guideInline to show which scripts ran, and the index page is titled "shell fixture".
InterfaceAssets fixture_interface_assets();
}

namespace varno::testing {
namespace {

using namespace varno::shell;
using nlohmann::json;

// Owned by Display: set before the first test and null again after the last. The Program test
// reads the display number from it to start other processes there.
Xvfb* g_xvfb = nullptr;

class Display : public ::testing::Environment {
 public:
  // The order matters: the server must be up to have a number, and both variables must be set
  // before the display is opened, as GDK reads them at that point.
  void SetUp() override {
    g_xvfb = new Xvfb();
    ::setenv("DISPLAY", g_xvfb->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(DesktopShell::open_display(&argc, &argv));
  }
  void TearDown() override {
    delete g_xvfb;
    g_xvfb = nullptr;
  }
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object and deletes it.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

// Gives each test a shell of its own on an empty data directory, with the page already loaded when
// the test body starts.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_unique<DesktopShell>(build_shell_context(fixture_interface_assets()),
                                            data_.path() / "webview");
    shell_->create_windows();
    view_ = shell_->web_view("main");
    ASSERT_NE(view_, nullptr);
    ASSERT_TRUE(wait_loaded(view_));
  }
  void TearDown() override {
    shell_.reset();
    // Handles the events left over from closing the window, before data_ removes the directory and
    // before the next test makes its own window.
    pump_for(50);
  }

  TempDir data_;
  std::unique_ptr<DesktopShell> shell_;
  // Borrowed from shell_, so not to be used after the reset in TearDown.
  WebKitWebView* view_ = nullptr;
};

TEST_F(Window, TheWindowMainAsDefined) {
  GtkWindow* win = shell_->window("main");
  ASSERT_NE(win, nullptr);
  EXPECT_EQ(shell_->window("other"), nullptr);
  GList* toplevels = gtk_window_list_toplevels();
  int shown = 0;
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    // The list also holds hidden windows and popups, so just the visible ones of the ordinary kind
    // are counted.
    shown += gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(w));
  }
  // Frees the list cells alone; the list holds no references to the windows in it.
  g_list_free(toplevels);
  EXPECT_EQ(shown, 1);
  // Position and size are settled with the X server, so they are read after the window is mapped.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(win)); }));
  EXPECT_STREQ(gtk_window_get_title(win), "Varno");
  EXPECT_TRUE(gtk_window_get_decorated(win));
  EXPECT_TRUE(gtk_window_get_resizable(win));
  EXPECT_TRUE(gtk_window_get_deletable(win));
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(win, &w, &h);
  EXPECT_EQ(w, 1320);
  EXPECT_EQ(h, 900);
  gtk_window_get_position(win, &x, &y);
  // With these sizes the corner is at x = 300 and y = 90.
  EXPECT_EQ(x, (1920 - 1320) / 2);  // centred on the 1920x1080 screen
  EXPECT_EQ(y, (1080 - 900) / 2);
  GdkPixbuf* icon = gtk_window_get_icon(win);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));

  // Never smaller than 1000 by 680; no largest size.
  gtk_window_resize(win, 500, 400);
  // A resize takes effect later, through the main loop, so the test waits for the width to leave
  // its old value. The 500 by 400 asked for here comes out as 1000 by 680.
  ASSERT_TRUE(pump_until([&] {
    gtk_window_get_size(win, &w, &h);
    return w != 1320;
  }));
  EXPECT_EQ(w, 1000);
  EXPECT_EQ(h, 680);
  gtk_window_resize(win, 1900, 1050);
  ASSERT_TRUE(pump_until([&] {
    gtk_window_get_size(win, &w, &h);
    return w != 1000;
  }));
  EXPECT_EQ(w, 1900);
  EXPECT_EQ(h, 1050);
}

TEST_F(Window, ThePageComesFromTheEmbeddedStoreUnderItsPolicy) {
  EXPECT_STREQ(webkit_web_view_get_uri(view_), "varno://app/index.html");
  EXPECT_EQ(value_of(view_, "return location.origin"), "varno://app");
  EXPECT_EQ(value_of(view_, "return window.isSecureContext"), true);
  // The module script and the style sheet from the window's origin work, the classic script ran during
  // parsing and already found the bridge.
  EXPECT_EQ(value_of(view_, "return window.moduleRan === true"), true);
  EXPECT_EQ(value_of(view_, "return document.getElementById('root').textContent"), "module ran");
  EXPECT_EQ(value_of(view_, "return getComputedStyle(document.getElementById('root')).color"),
            "rgb(1, 2, 3)");
  EXPECT_EQ(value_of(view_, "return window.bridgeAtStart"), "object");

  // What the web view received: the type of each file, and the policy on pages only.
  const json heads = value_of(view_, R"(
    const out = {};
    for (const p of ['/', '/assets/index-Kp3LmN0c.css', '/assets/index-Fx7a9Q2b.js', '/favicon.svg', '/nothing']) {
      const r = await fetch(p);
      out[p] = [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')];
    }
    return out;)");
  // Each entry is [status, content type, policy], and a header that is absent is null in it.
  EXPECT_EQ(heads["/assets/index-Kp3LmN0c.css"][1], "text/css");
  EXPECT_EQ(heads["/assets/index-Fx7a9Q2b.js"][1], "text/javascript");
  EXPECT_EQ(heads["/favicon.svg"][1], "image/svg+xml");
  EXPECT_EQ(heads["/assets/index-Kp3LmN0c.css"][2], nullptr);
  // "/nothing" names no file, yet it is answered like "/": status 200, HTML, and the policy of the
  // index page.
  for (const char* page : {"/", "/nothing"}) {
    EXPECT_EQ(heads[page][0], 200) << page;
    EXPECT_EQ(heads[page][1], "text/html") << page;
    // An absent policy becomes an empty text, so the check below fails with a message instead of
    // get throwing on null.
    const std::string csp = heads[page][2].is_string() ? heads[page][2].get<std::string>() : "";
    const auto hashes = fixture_interface_assets().policyHashesFor("/index.html");
    // The hash is expected directly after 'self', so this also fixes the order of the sources in
    // script-src.
    EXPECT_NE(csp.find("script-src 'self' " + std::string(hashes[0].text)), std::string::npos) << csp;
  }

  // Inline script added to the page does not run; a page's own inline script, hashed at build time, does.
  EXPECT_EQ(value_of(view_, R"(
    const s = document.createElement('script');
    s.textContent = 'window.injected = true';
    document.body.append(s);
    await new Promise(r => setTimeout(r, 50));
    return window.injected === undefined)"),
            true);
  webkit_web_view_load_uri(view_, "varno://app/guide");
  ASSERT_TRUE(wait_loaded(view_));
  // Here the hash belongs to another page than the index, so this shows that the policy sent goes
  // with the page loaded.
  EXPECT_EQ(value_of(view_, "return window.guideInline"), "ran");
  EXPECT_EQ(value_of(view_, "return typeof window.__VARNO_BRIDGE__"), "object");
}

TEST_F(Window, TheBridgeRefusesEveryCommand) {
  // Each call passes a new title, so a command that got through would show: the page's title and
  // the GTK window's title are both compared afterwards. The first three commands are known but
  // not granted, the last is unknown, and the two cases give different messages.
  const json r = value_of(view_, R"(
    const out = [];
    for (const c of ['core:window|set_title', 'core:path|resolve', 'core:app|version', 'nonsense']) {
      try { await window.__VARNO_BRIDGE__.invoke(c, { title: 'changed' }); out.push('granted'); }
      catch (e) { out.push(String(e.message)); }
    }
    return { out, title: document.title, frozen: Object.isFrozen(window.__VARNO_BRIDGE__) };)");
  EXPECT_EQ(r["out"][0], "core:window|set_title not allowed: no permission is granted to window \"main\"");
  EXPECT_EQ(r["out"][1], "core:path|resolve not allowed: no permission is granted to window \"main\"");
  EXPECT_EQ(r["out"][2], "core:app|version not allowed: no permission is granted to window \"main\"");
  EXPECT_EQ(r["out"][3], "command nonsense not found");
  EXPECT_EQ(r["title"], "shell fixture");
  EXPECT_EQ(r["frozen"], true);
  EXPECT_STREQ(gtk_window_get_title(shell_->window("main")), "Varno");
}

TEST_F(Window, ThePageReachesTheApiAndNothingOutsideItsPolicy) {
  VarnoProcess api({"DISPLAY="});  // the real program without a window, on 127.0.0.1:9518
  // The listener is added before the first request so that no violation is missed, and the short
  // wait at the end lets violation events still in the queue arrive. The toggle request sends JSON
  // to another origin, so the browser asks with a preflight first, and the API has to answer that
  // too.
  const json r = value_of(view_, R"(
    const violations = [];
    document.addEventListener('securitypolicyviolation', e => violations.push(e.blockedURI));
    const hw = await (await fetch('http://127.0.0.1:9518/api/hardware')).json();
    const toggle = await fetch('http://127.0.0.1:9518/api/privacy/telemetry/toggle', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ enabled: false }) });
    const failed = [];
    for (const u of ['http://localhost:9519/x', 'http://203.0.113.9/x', 'http://127.0.0.1:9/x']) {
      try { await fetch(u); } catch (e) { failed.push(u); }
    }
    await new Promise(r => setTimeout(r, 50));
    return { hw: hw.ok, toggle: [toggle.status, await toggle.text()], failed, violations };)");
  EXPECT_EQ(r["hw"], true);
  EXPECT_EQ(r["toggle"][0], 200);
  EXPECT_EQ(
      r["toggle"][1],
      R"({"ok":true,"data":{"enabled":false,"lastPreviewPayload":null,"lastPreviewAt":null},"error":null})");
  // All three requests fail, but just two of them are violations: the lists together tell a
  // blocked request from one that was let through and found nobody.
  EXPECT_EQ(r["failed"].size(), 3u);
  // Blocked by the policy: another port of localhost and another host. Any port of 127.0.0.1 is admitted
  // (nothing listens on port 9, so that request fails on its own).
  EXPECT_EQ(r["violations"], json({"http://localhost:9519/x", "http://203.0.113.9/x"}));
}

TEST_F(Window, TheCallbackBringsTheWindowBack) {
  GtkWindow* main = shell_->window("main");
  // A second window of this process takes the activity away from the main one; without it the main
  // window could be active all along and the test would prove nothing.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(other), 200, 100);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(other)); }));

  // The two ways of being out of sight differ: a hidden widget is no longer visible to GTK and has
  // to be shown again, while a minimised one stays visible and has to be restored. The second
  // round starts from the window the first one brought back.
  for (const bool hide : {true, false}) {
    if (hide)
      gtk_widget_hide(GTK_WIDGET(main));
    else
      gtk_window_iconify(main);
    gtk_window_present(GTK_WINDOW(other));
    // Waits until the main window has really lost the activity, so that the later check cannot
    // pass on the old state.
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(GTK_WINDOW(other)); }));
    focus_main_window(*shell_, {"model.gguf"}, "/somewhere");
    EXPECT_TRUE(pump_until([&] {
      return gtk_widget_get_mapped(GTK_WIDGET(main)) && gtk_window_is_active(main);
    })) << (hide ? "hidden" : "minimised");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main)));
  }
  // Already in front: it stays so.
  focus_main_window(*shell_, {}, {});
  pump_for(50);
  EXPECT_TRUE(gtk_window_is_active(main));
  gtk_widget_destroy(other);
}

// The web processes this test process started (WebKit's helpers are its children).
std::vector<pid_t> web_processes() {
  // Reads /proc/<pid>/stat of every process and keeps the children of this one that bear WebKit's
  // name. For a line "42 (WebKitWebProces) S 17 ..." the name is the text between the brackets,
  // the state is S and the parent is 17.
  std::vector<pid_t> out;
  std::error_code ec;
  // With the error code given, a directory that cannot be opened yields an empty loop instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    // A process may end between the listing and this read; the line is then empty, has no brackets
    // and is skipped.
    std::string line;
    std::getline(stat, line);
    // The name may itself hold spaces and brackets, so it ends at the last closing bracket, and
    // the fields are counted from there.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // A killed process stays listed as a zombie (Z) until its parent collects it, so zombies are
    // left out. The kernel cuts names to 15 characters, which loses the last letter of
    // "WebKitWebProcess"; hence the comparison with a prefix.
    if (parent == ::getpid() && state != 'Z' &&
        line.substr(open + 1, close - open - 1).starts_with("WebKitWebProc"))
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

TEST_F(Window, AKilledWebProcessGivesThePageBack) {
  // The marker lives in the page's script state alone, so its absence later proves that the page
  // was loaded anew.
  ASSERT_EQ(value_of(view_, "window.marker = 'old page'; return document.getElementById('root').textContent"),
            "module ran");
  // The second round kills the replacement, to show that recovery works more than once.
  for (int round = 0; round < 2; ++round) {
    // (Processes of earlier tests' windows may still be ending: they go too.)
    const std::vector<pid_t> before = web_processes();
    ASSERT_FALSE(before.empty());
    for (pid_t p : before) ::kill(p, SIGKILL);
    // A new web process shows the page afresh: scripts ran again, the old page's state is gone.
    EXPECT_TRUE(pump_until([&] {
      // That the view is not loading is not enough: just after the kill it may still report the
      // finished load of the old page. A process id that was not there before shows that a new
      // process has started.
      bool fresh = false;
      for (pid_t p : web_processes()) fresh |= std::find(before.begin(), before.end(), p) == before.end();
      return fresh && !webkit_web_view_is_loading(view_);
    })) << "round "
        << round;
    EXPECT_EQ(value_of(view_,
                       "return [document.getElementById('root').textContent, window.marker ?? null, "
                       "typeof window.__VARNO_BRIDGE__]"),
              json({"module ran", nullptr, "object"}))
        << "round " << round;
  }
  EXPECT_STREQ(webkit_web_view_get_uri(view_), "varno://app/index.html");
}

// The steps build on each other: once renderD128 exists the directory alone gives false, so the
// last two answers depend on the variable, where "1" gives true and "0" leaves the decision to the
// directory.
TEST(WindowRendering, SoftwareOnlyWithoutARenderNode) {
  TempDir dri;
  ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
  EXPECT_TRUE(software_rendering_only(dri.path()));
  EXPECT_TRUE(software_rendering_only(dri.path() / "missing"));
  // Ordinary one-byte files are enough here in place of device nodes.
  std::ofstream(dri.path() / "card0").put('x');
  EXPECT_TRUE(software_rendering_only(dri.path()));  // a display controller alone renders nothing
  std::ofstream(dri.path() / "renderD128").put('x');
  EXPECT_FALSE(software_rendering_only(dri.path()));
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  EXPECT_TRUE(software_rendering_only(dri.path()));
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "0", 1);
  EXPECT_FALSE(software_rendering_only(dri.path()));
  ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
}

// Runs two shells one after the other on the same data directory. The first is destroyed at the
// end of its round, before the second is made, so the value read in the second round has to come
// from disk.
TEST(WindowData, LocalStorageOutlivesTheWindow) {
  TempDir data;
  for (int run = 0; run < 2; ++run) {
    DesktopShell shell(build_shell_context(fixture_interface_assets()), data.path() / "webview");
    shell.create_windows();
    WebKitWebView* view = shell.web_view("main");
    ASSERT_TRUE(wait_loaded(view));
    if (run == 0) {
      value_of(view, "localStorage.setItem('varno_onboarded', '1'); return true");
    } else {
      EXPECT_EQ(value_of(view, "return localStorage.getItem('varno_onboarded')"), "1");
    }
  }
  pump_for(50);
}

// Follows two real processes from outside: the probe finds the first one's window and takes the
// focus from it, then the second start must exit with 0 and the focus must return to that same
// window.
TEST(Program, ASecondStartEndsAndBringsTheFirstWindowToTheFront) {
  VarnoProcess first({"DISPLAY=" + g_xvfb->display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"});
  X11Probe x(g_xvfb->display());
  unsigned long varno_window = 0;
  // The process id is compared as well as the title, so a window of another program cannot be
  // mistaken for it. The id found is kept for the focus check below.
  ASSERT_TRUE(pump_until([&] { return (varno_window = x.find_window("Varno", first.pid())) != 0; }))
      << first.stderr_text();
  // Someone else's window takes the focus.
  ASSERT_TRUE(x.take_focus());

  platform::SpawnOptions o;
  o.program = VARNO_BINARY;
  o.args = {"/tmp/some-model.gguf"};
  // Nobody reads the second program's output here, so no pipes are made for it.
  o.pipe_stdout = false;
  o.pipe_stderr = false;
  // The second start shares the first one's home and display, as a second start by the same user
  // would.
  o.extra_env = {"HOME=" + first.home().string(), "DISPLAY=" + g_xvfb->display(), "GDK_BACKEND=x11"};
  auto second = platform::Child::spawn(o);
  std::optional<int> status;
  // try_wait returns at once, so the main loop of the test keeps running while the program ends.
  ASSERT_TRUE(pump_until([&] { return (status = second.try_wait()).has_value(); }));
  EXPECT_EQ(*status, 0);
  // The focus may move some time after the second program has ended, so this waits as well.
  EXPECT_TRUE(pump_until([&] { return x.focused_toplevel() == varno_window; }))
      << "the first window was not focused: " << x.focused_toplevel() << " vs " << varno_window << " mine "
      << x.own_window() << "\n"
      << first.stderr_text();
  // The first program must survive the second start and still serve its port.
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(VarnoProcess::port_open());
}

}  // namespace
}  // namespace varno::testing
