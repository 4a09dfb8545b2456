// The shell's fixed facts and pure parts: the perfect-hash lookup, the embedded store built from the
// fixture interface folder, answering the window's origin, the policy, the context, and the
// single-instance hand-over with the real program started as a later copy.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "base/error.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "shell/asset_protocol.h"
#include "shell/content_policy.h"
#include "shell/desktop_shell.h"
#include "shell/interface_assets.h"
#include "shell/shell_context.h"
#include "shell/single_instance.h"
#include "shell/siphash.h"
#include "support/temp_home.h"

namespace varno::shell {
// Declared by hand, so the signature and namespace here must stay identical to the definition's; a
// mismatch shows only when linking.
InterfaceAssets fixture_interface_assets();
}

namespace varno::testing {
namespace {

using namespace varno::shell;

// Store paths are appended to this directly, their leading "/" serving as the separator.
const std::string kFixture = VARNO_FIXTURE_DIST;

// Builds the string from the byte range rather than from a C string, so zero bytes inside a font
// do not cut it short.
std::string text_of(const std::vector<unsigned char>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// A lookup has two steps: the hash's g modulo the number of pairs picks a displacement pair, then
// that pair and the rest of the hash give a slot below the table size, here 20. Both must agree
// with the tool that laid the table out, or a key would land on another file's slot.
TEST(PerfectHash, LookupMatchesAKnownTable) {
  // A table of twenty files with hash key 0xe207de9eb6020399 and four displacement pairs: each key's
  // hash must pick its own pair and slot.
  const std::array<Displacement, 4> pairs = {{{0, 2}, {17, 0}, {16, 18}, {10, 10}}};
  const struct {
    const char* key;
    std::uint32_t slot;
  } cases[] = {{"/index.html", 13},
               {"/favicon.svg", 3},
               {"/assets/index-JaI_2CZQ.css", 10},
               {"/assets/index-CHvXixX0.js", 12},
               {"/icons.svg", 17},
               {"/assets/geist-cyrillic-ext-wght-normal-DjL33-gN.woff2", 0}};
  for (const auto& c : cases) {
    const PhfHashes h = phf_hashes(0xe207de9eb6020399ull, c.key);
    const Displacement d = pairs[h.g % pairs.size()];
    EXPECT_EQ(phf_slot(h, d.d1, d.d2, 20), c.slot) << c.key;
  }
  // Pins the first step by itself: g modulo 4 is 1, so "/index.html" uses the pair {17, 0}, which
  // the loop above has shown to lead to slot 13.
  EXPECT_EQ(phf_hashes(0xe207de9eb6020399ull, "/index.html").g % 4, 1u);
}

TEST(EmbeddedStore, EveryFileOfTheFolderDecompressesToItsBytes) {
  const InterfaceAssets assets = fixture_interface_assets();
  const auto entries = assets.assetEntries();
  // The count is checked first because the loop visits just the entries the store has; a file left
  // out of it would otherwise go unnoticed.
  ASSERT_EQ(entries.size(), 7u);
  for (const auto& [path, stored] : entries) {
    const auto bytes = assets.getAsset(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(text_of(*bytes), read_file(kFixture + std::string(path))) << path;
    EXPECT_FALSE(stored.empty()) << path;
  }
  EXPECT_FALSE(assets.getAsset("/Index.html"));  // case matters
  EXPECT_FALSE(assets.getAsset("/nothing.js"));  // lands on some slot whose key differs
  EXPECT_FALSE(assets.getAsset("index.html"));   // store paths start with "/"
}

TEST(EmbeddedStore, PolicyHashesAreTheScriptsAndEachPagesInlineContent) {
  const InterfaceAssets assets = fixture_interface_assets();
  // The SHA-256 of each script file, in the standard base64 form (`openssl dgst -sha256 -binary | base64`).
  auto global = assets.policyHashesFor("/assets/index-Kp3LmN0c.css");  // not a page: the global list alone
  ASSERT_EQ(global.size(), 2u);
  for (const auto& h : global) {
    EXPECT_EQ(h.kind, PolicyHash::Kind::script);
    // 8 characters of `'sha256-`, 44 of base64 for the 32 hash bytes and the closing quote make
    // 53. Base64 of 32 bytes ends in a single "=", which the next check relies on.
    EXPECT_EQ(h.text.size(), 53u);
    EXPECT_TRUE(h.text.starts_with("'sha256-") && h.text.ends_with("='")) << h.text;
  }
  EXPECT_EQ(assets.policyHashesFor("/index.html").size(), 2u);  // a page without inline content
  auto guide = assets.policyHashesFor("/guide/index.html");
  // The two global script hashes come first and the page's own inline hash follows them, hence
  // index 2 below.
  ASSERT_EQ(guide.size(), 3u);
  // sha256 of `window.guideInline = "ran";`
  EXPECT_EQ(guide[2].text, "'sha256-jtWa3hgfVsvHK0hcO6+LFhN5LST4LDGX2YEInof038A='");
}

// Covers two ways of having no content: an entry that is found but cannot be decompressed, and a
// table with no entries.
TEST(EmbeddedStore, ADamagedStreamIsAbsentAndAnEmptyTableAnswersNothing) {
  static constexpr unsigned char kBroken[] = {0x1b, 0x99, 0x00, 0x20};  // a cut-off stream
  static constexpr AssetEntry kEntries[] = {{"/index.html", {kBroken, sizeof kBroken}, 154}};
  static constexpr Displacement kPairs[] = {{0, 0}};  // one entry: every key lands on slot 0
  const InterfaceAssets broken(PerfectHashTable<AssetEntry>{42, kPairs, kEntries}, {}, {});
  EXPECT_FALSE(broken.getAsset("/index.html"));
  // The root URL leads to "/index.html", whose key is in the table while its bytes are unusable.
  // The answer is then a 500 with an empty plain-text body and no policy, not a page with partial
  // content.
  const AssetAnswer a = answer_asset_request(broken, kContentSecurityPolicy, "varno://app/");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.content_type, "text/plain");
  EXPECT_TRUE(a.body.empty());
  EXPECT_FALSE(a.content_security_policy);

  // With no displacement pairs there is nothing to take a remainder by, so the lookup must report
  // absence without computing a slot.
  const InterfaceAssets empty(PerfectHashTable<AssetEntry>{}, {}, {});
  EXPECT_FALSE(empty.getAsset("/index.html"));
  EXPECT_TRUE(empty.policyHashesFor("/index.html").empty());
}

TEST(AssetProtocol, RequestsAreAnsweredFromTheStore) {
  const InterfaceAssets assets = fixture_interface_assets();
  // Each row gives a requested URL, the store path expected to answer it and the content type.
  // Several rows differ in URL but share a file, which is why the served path is checked as well
  // as the body.
  const struct {
    const char* url;
    const char* served;
    const char* type;
  } cases[] = {
      {"varno://app", "/index.html", "text/html"},
      {"varno://app/", "/index.html", "text/html"},
      {"varno://app/index.html?x=1#top", "/index.html", "text/html"},
      {"varno://app/Index.html", "/index.html", "text/html"},   // not a key: the last fallback
      {"varno://app/settings", "/index.html", "text/html"},     // no extension, no file
      {"varno://app/guide", "/guide/index.html", "text/html"},  // path + "/index.html"
      {"varno://app/guide/", "/guide/index.html", "text/html"},
      {"varno://app/guide/index", "/guide/index.html", "text/html"},  // path + ".html"
      {"varno://app/assets/index-Kp3LmN0c.css", "/assets/index-Kp3LmN0c.css", "text/css"},
      {"varno://app/assets/index%2DFx7a9Q2b.js", "/assets/index-Fx7a9Q2b.js", "text/javascript"},
      {"varno://app/assets\\early-Qm4tX8aZ.js", "/assets/early-Qm4tX8aZ.js", "text/javascript"},
      {"varno://app/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"varno://app/assets/fixture-Ab12Cd34.woff2", "/assets/fixture-Ab12Cd34.woff2", "font/woff2"},
      {"varno://app/assets/%zz.js", "/index.html", "text/html"},  // a bad escape names no file
  };
  for (const auto& c : cases) {
    const AssetAnswer a = answer_asset_request(assets, kContentSecurityPolicy, c.url);
    EXPECT_EQ(a.status, 200) << c.url;
    EXPECT_EQ(a.served_path, c.served) << c.url;
    EXPECT_EQ(a.content_type, c.type) << c.url;
    EXPECT_EQ(text_of(a.body), read_file(kFixture + std::string(c.served))) << c.url;
    // The policy goes with HTML pages alone; scripts, styles, images and fonts are answered
    // without one.
    EXPECT_EQ(a.content_security_policy.has_value(), std::string(c.type) == "text/html") << c.url;
  }
  const AssetAnswer font =
      answer_asset_request(assets, kContentSecurityPolicy, "varno://app/assets/fixture-Ab12Cd34.woff2");
  // These four bytes are the WOFF2 signature, which confirms that the fixture is a binary font and
  // that it arrives decompressed.
  EXPECT_EQ(text_of(font.body).substr(0, 4), "wOF2");
}

TEST(ContentPolicy, PagesCarryThePolicyWithTheirHashes) {
  // Pins the length of the base policy, so an accidental edit to its text fails even where the
  // page test would build on the same constant.
  EXPECT_EQ(kContentSecurityPolicy.size(), 225u);
  const InterfaceAssets assets = fixture_interface_assets();
  const auto hashes = assets.policyHashesFor("/index.html");
  // The page's hashes are appended to the script-src directive already in the policy, in the order
  // the store lists them; the other directives are unchanged.
  const AssetAnswer page = answer_asset_request(assets, kContentSecurityPolicy, "varno://app/");
  ASSERT_TRUE(page.content_security_policy);
  EXPECT_EQ(
      *page.content_security_policy,
      "default-src 'self'; connect-src 'self' http://127.0.0.1:9518 http://localhost:9518 http://127.0.0.1:* "
      "ipc: http://ipc.localhost; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; script-src 'self' " +
          std::string(hashes[0].text) + " " + std::string(hashes[1].text));

  // One hash of each kind: the style hash extends the existing style-src, while script-src is
  // missing and so is added at the end, holding just its hash.
  const PolicyHash style[] = {{PolicyHash::Kind::style, "'sha256-s'"},
                              {PolicyHash::Kind::script, "'sha256-j'"}};
  EXPECT_EQ(policy_with_hashes("default-src 'self'; style-src 'self'", style),
            "default-src 'self'; style-src 'self' 'sha256-s'; script-src 'sha256-j'");
}

TEST(ShellContext, FixedFacts) {
  const auto ctx = build_shell_context(fixture_interface_assets());
  const ShellConfiguration& c = ctx->configuration;
  EXPECT_EQ(c.product_name, "Varno");
  EXPECT_EQ(c.main_binary_name, "varno");
  EXPECT_EQ(c.version, "1.3.2");
  EXPECT_EQ(c.identifier, "id.feldmar.varno");
  EXPECT_EQ(c.dev_url.buffer(), "http://localhost:3000/");
  EXPECT_EQ(c.security.csp, kContentSecurityPolicy);
  EXPECT_FALSE(c.with_global_scripting_object);
  EXPECT_TRUE(ctx->extra_page_scripts.empty());
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSpec& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  // Compares addresses: the lookup must return the element inside the configuration, not a copy of
  // it.
  EXPECT_EQ(ctx->window("main"), &w);
  EXPECT_EQ(w.title, "Varno");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.size.width, 1320);
  EXPECT_EQ(w.size.height, 900);
  ASSERT_TRUE(w.min_size);
  EXPECT_EQ(w.min_size->width, 1000);
  EXPECT_EQ(w.min_size->height, 680);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_TRUE(w.center && w.resizable && w.visible && w.focus && w.decorations && w.create_at_start);
  EXPECT_FALSE(w.incognito || w.devtools || w.fullscreen || w.maximized);

  EXPECT_EQ(ctx->package.name, "Varno");
  EXPECT_EQ(ctx->package.package_name, "varno");
  EXPECT_EQ(ctx->package.description, "Honest, private, local LLM workstation for Windows + NVIDIA");
  EXPECT_EQ(ctx->package.version.major, 1u);
  EXPECT_EQ(ctx->package.version.minor, 3u);
  EXPECT_EQ(ctx->package.version.patch, 2u);
  EXPECT_TRUE(ctx->package.version.pre_release.empty() && ctx->package.version.build.empty());

  ASSERT_TRUE(ctx->icon);
  EXPECT_EQ(ctx->icon->width, 32u);
  EXPECT_EQ(ctx->icon->height, 32u);
  // 32 × 32 pixels of four bytes each are 4096 bytes. The size is asserted first because the
  // checks below index straight into the buffer.
  ASSERT_EQ(ctx->icon->rgba.size(), 4096u);
  // Alpha is the fourth byte of each pixel, so the walk starts at 3 and steps by 4; i / 4 turns
  // the offset back into a pixel number.
  for (std::size_t i = 3; i < 4096; i += 4)
    ASSERT_EQ(ctx->icon->rgba[i], 0xff) << "pixel " << i / 4 << " not opaque";
  // Rows are stored one after another: pixel (16, 16) starts at (16 * 32 + 16) * 4 = 2112. The
  // result points at its red byte, with green and blue next.
  const auto px = [&](int x, int y) { return &ctx->icon->rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[0], 0x15);  // the dark square
  EXPECT_EQ(px(0, 0)[1], 0x12);
  EXPECT_EQ(px(0, 0)[2], 0x0D);
  // The bytes are promoted to int before the addition, so blue + 80 cannot wrap. Asking for a
  // margin rather than an exact colour leaves room for small changes of shade.
  EXPECT_GT(px(16, 16)[0], px(16, 16)[2] + 80);  // the orange hub in the middle

  // The store is the one passed in.
  EXPECT_EQ(ctx->assets->assetEntries().size(), 7u);
}

TEST(ShellContext, EveryCommandIsRefused) {
  const auto ctx = build_shell_context(fixture_interface_assets());
  const auto& cat = ctx->permission_catalogue;
  std::vector<std::string> keys;
  // Keys are collected in the catalogue's iteration order and compared as a list, so the expected
  // names must be in that order too, which is alphabetical here.
  for (const auto& [k, v] : cat) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                            "core:path", "core:resources", "core:tray", "core:webview",
                                            "core:window"}));
  // The "core" entry defines no permissions itself; its default set refers to the default sets of
  // the other entries.
  EXPECT_TRUE(cat.at("core").permissions.empty());
  EXPECT_EQ(cat.at("core").default_set.permissions.front(), "core:path:default");
  const auto& window = cat.at("core:window");
  EXPECT_EQ(window.permissions.at("allow-set-title").allow, std::vector<std::string>{"set_title"});
  EXPECT_EQ(window.permissions.at("deny-set-title").deny, std::vector<std::string>{"set_title"});
  // Nothing is granted and nothing is denied explicitly, so the refusals below come from the
  // absence of a grant, not from a deny rule.
  EXPECT_TRUE(ctx->access.allowed.empty() && ctx->access.denied.empty() &&
              ctx->access.command_scopes.empty() && ctx->access.global_scopes.empty());
  for (const char* command : {"core:window|set_title", "core:window|title", "core:path|resolve",
                              "core:app|version", "core:webview|print"}) {
    const auto refusal = command_refusal(*ctx, "main", command);
    ASSERT_TRUE(refusal) << command;
    EXPECT_EQ(*refusal, std::string(command) + " not allowed: no permission is granted to window \"main\"");
  }
  // A command the catalogue does not know gets a different text from one that is known but not
  // permitted. An empty name is treated as unknown and leaves two spaces in the message.
  EXPECT_EQ(command_refusal(*ctx, "main", "shell|run"), "command shell|run not found");
  EXPECT_EQ(command_refusal(*ctx, "main", ""), "command  not found");
}

TEST(ShellContext, VersionsParseStrictly) {
  // Both suffixes are split at dots. A leading zero is kept in build metadata ("05") but refused
  // in a numeric pre-release part, as "1.3.2-01" in the list below shows.
  const auto v = parse_semantic_version("1.3.2-alpha.1+build.05");
  EXPECT_EQ(v.pre_release, (std::vector<std::string>{"alpha", "1"}));
  EXPECT_EQ(v.build, (std::vector<std::string>{"build", "05"}));
  // This is 2^64 - 1, the largest value a 64-bit field holds. One more, in the list below, must
  // throw instead of wrapping to 0.
  EXPECT_EQ(parse_semantic_version("18446744073709551615.0.0").major, 18446744073709551615ull);
  for (const char* bad : {"01.3.2", "1.03.2", "1.3", "1.3.2.0", "1.3.2-", "1.3.2-01", "1.3.2+", "1.3.2-a..b",
                          "18446744073709551616.0.0", "v1.3.2", " 1.3.2", "1.3.x"}) {
    EXPECT_THROW(parse_semantic_version(bad), varno::Error) << bad;
  }
}

TEST(SingleInstance, HandoverTextsRoundTripAndForeignBytesAreRefused) {
  // The empty argument in the middle must survive the trip: dropping it would shift the arguments
  // after it.
  const SecondStart s{"/home/u/models", {"model.gguf", "", "--x=1"}};
  const auto back = decode_handover(encode_handover(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->working_dir, s.working_dir);
  EXPECT_EQ(back->args, s.args);
  EXPECT_FALSE(decode_handover(""));
  // The explicit length keeps the embedded zero bytes, at which a plain literal would be cut. This
  // text has well-formed fields but the wrong leading marker.
  EXPECT_FALSE(decode_handover(std::string("other\0/x\0", 9)));
  // The marker is right here, but the folder lacks its closing zero byte, as when the sender stops
  // in the middle of a message.
  EXPECT_FALSE(decode_handover(std::string("varno-handover-1\0/x", 19)));  // cut off
}

// Pumps GLib's default main context until `done` or a generous limit; false at the limit.
template <class Pred>
bool pump_until(Pred done) {
  // The monotonic clock counts microseconds and ignores changes to the system time, so the
  // 20-second limit holds even if the clock is set meanwhile.
  const gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    // FALSE makes the iteration return at once when no event is ready, so the condition and the
    // limit are still checked in a quiet loop. The 2 ms sleep then keeps the wait from using a
    // whole processor.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

struct Received {
  int calls = 0;
  std::vector<std::string> args;
  std::string cwd;
};
// The callback below captures nothing and reaches the test's local record through this pointer. It
// must be set before a hand-over can arrive and is cleared before the record goes out of scope.
Received* g_received = nullptr;

TEST(SingleInstance, ALaterCopyOfTheProgramHandsOverAndEnds) {
  TempDir home;
  TempDir work;
  const auto dir = home.path() / ".varno";
  // A socket file left by a copy that crashed does not keep the first copy from listening.
  {
    std::filesystem::create_directories(dir);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir / "varno.sock").c_str());
    // Binding creates the socket file, and closing the descriptor does not remove it: what stays
    // is a path that nobody listens on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Acquired after the stale file is in place and before any child starts, so this process is the
  // first copy and each child is a later one.
  auto guard = SingleInstanceGuard::acquire(dir, {"/", {}});
  ASSERT_TRUE(guard);

  Received received;
  g_received = &received;
  DesktopShell app(build_shell_context(fixture_interface_assets()), home.path() / "webview");
  // The guard is moved into the shell, so the local one must not be used after this call.
  app.listen_for_copies(std::move(*guard),
                        [](DesktopShell& shell, std::vector<std::string> args, std::string cwd) {
                          ++g_received->calls;
                          g_received->args = std::move(args);
                          g_received->cwd = std::move(cwd);
                          focus_main_window(shell, {}, {});  // no window here: nothing happens
                        });

  // Two rounds show that listening goes on after the first hand-over. The round number is part of
  // the arguments, so values left from round 1 cannot pass in round 2.
  for (int round = 1; round <= 2; ++round) {
    platform::SpawnOptions o;
    o.program = VARNO_BINARY;
    o.args = {"model.gguf", "--round=" + std::to_string(round)};
    // A folder of its own, so the directory received can only be the child's and not this
    // process's.
    o.working_dir = work.path();
    o.pipe_stdout = false;
    // HOME leads the child to the same .varno folder that the guard above holds; with another home
    // it would find no earlier copy.
    o.extra_env = {"HOME=" + home.path().string(), "DISPLAY=", "VARNO_LOG=info"};
    auto child = platform::Child::spawn(o);
    std::string log;
    platform::LineReader reader(child.take_stderr(), [&](std::string line) { log += line + "\n"; });
    std::optional<int> status;
    // The child is polled while the main loop is pumped, because a blocking wait would keep this
    // process from answering the hand-over. The status is stored by the poll that obtains it,
    // since an ended child can be reaped just once.
    ASSERT_TRUE(pump_until([&] { return (status = child.try_wait()).has_value(); }))
        << "the later copy did not end";
    // The reader appends to log until its input ends, so the text is complete and free to read
    // only after the join.
    reader.join();
    EXPECT_EQ(*status, 0) << log;
    EXPECT_EQ(log.find("listening"), std::string::npos) << "the later copy started an API server: " << log;
    // The count equals the round number: each child causes exactly one call.
    EXPECT_EQ(received.calls, round);
    EXPECT_EQ(received.args, (std::vector<std::string>{"model.gguf", "--round=" + std::to_string(round)}));
    EXPECT_EQ(received.cwd, work.path().string());
  }
  g_received = nullptr;
}

}  // namespace
}  // namespace varno::testing
