// The API server as a client sees it: the real program on a temporary $HOME, spoken to over HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/eventually.h"
#include "support/test_client.h"
#include "support/varno_process.h"

namespace varno::testing {
namespace {

// Sends HTTP requests to the running program and compares status, headers and exact body text,
// which clients may depend on. Most tests share one process and one interface folder through the
// ApiServer fixture, so preferences and telemetry state written by one test stay visible to the
// next. The raw helper is used where single headers or unusual targets matter, and curl_request
// elsewhere. The last test needs the port for itself and therefore starts its own process outside
// the fixture.
const std::string kBase = VarnoProcess::base_url();
// Whether the program under test is a development build (the CMake option VARNO_DEV_ORIGINS).
constexpr bool kDev = VARNO_DEV_ORIGINS;

// The process starts once for the suite, not per test. A new test must not request a telemetry
// preview or fill the network log, because TelemetryIsShownButNeverSent expects both to be empty.
class ApiServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder must exist first, since its path goes into the program's environment. The names
    // are chosen for the fallback test: an upper-case extension, a file called like the API
    // prefix, and a literal percent sign.
    ui_ = new TempDir();
    write_file(ui_->path() / "index.html", "<p>index</p>");
    write_file(ui_->path() / "assets" / "app.js", "console.log(1)");
    write_file(ui_->path() / "styles.css", "body{}");
    write_file(ui_->path() / "App.JS", "x");
    write_file(ui_->path() / "api", "file named api");
    write_file(ui_->path() / "a%20b.txt", "percent");
    server_ = new VarnoProcess({"VARNO_UI_DIR=" + ui_->path().string()});
  }
  static void TearDownTestSuite() {
    // The program stops before the folder it serves is removed.
    delete server_;
    delete ui_;
  }
  static inline TempDir* ui_ = nullptr;
  static inline VarnoProcess* server_ = nullptr;
};

// Opens a new connection for each request. The reader is told about HEAD because such an answer
// announces a Content-Length but carries no body to wait for.
RawResponse raw(std::string_view method, std::string_view target,
                const std::vector<std::string>& headers = {},
                std::optional<std::string_view> body = std::nullopt) {
  RawClient c(9518);
  c.send(raw_request(method, target, headers, body));
  return c.read_response(method == "HEAD");
}

TEST_F(ApiServer, OriginGuardAndCors) {
  // An origin must match exactly: another letter case, a trailing slash or a missing port is
  // refused, and an empty or "null" value is not the same as no header. Sec-Fetch-Site decides
  // when there is no Origin, so an allowed origin passes even with cross-site. GET is not blocked
  // but gets no allow-origin header, while the unknown method BREW is guarded like POST.
  struct Case {
    const char* method;
    std::vector<std::string> headers;
    int status;
    const char* body;          // nullptr: not checked
    const char* allow_origin;  // nullptr: header absent
  } cases[] = {
      {"POST", {"Origin: http://localhost:9518"}, 200, nullptr, "http://localhost:9518"},
      // The interface's development server is an origin only in a development build.
      {"POST",
       {"Origin: http://127.0.0.1:3000"},
       kDev ? 200 : 403,
       kDev ? nullptr : "disallowed origin",
       kDev ? "http://127.0.0.1:3000" : nullptr},
      {"POST",
       {"Origin: http://localhost:3000"},
       kDev ? 200 : 403,
       kDev ? nullptr : "disallowed origin",
       kDev ? "http://localhost:3000" : nullptr},
      {"POST", {"Origin: varno://app"}, 200, nullptr, "varno://app"},
      {"POST", {"Origin: http://LOCALHOST:9518"}, 403, "disallowed origin", nullptr},
      {"POST", {"Origin: http://localhost:9518/"}, 403, "disallowed origin", nullptr},
      {"POST", {"Origin: http://localhost"}, 403, "disallowed origin", nullptr},
      {"POST", {"Origin: "}, 403, "disallowed origin", nullptr},
      {"POST", {"Origin: null"}, 403, "disallowed origin", nullptr},
      {"POST", {"Sec-Fetch-Site: cross-site"}, 403, "cross-site request rejected", nullptr},
      {"POST", {"Sec-Fetch-Site: same-site"}, 403, "cross-site request rejected", nullptr},
      {"POST", {"Sec-Fetch-Site: same-origin"}, 200, nullptr, nullptr},
      {"POST", {"Sec-Fetch-Site: none"}, 200, nullptr, nullptr},
      {"POST", {}, 200, nullptr, nullptr},
      {"POST",
       {"Origin: http://localhost:9518", "Sec-Fetch-Site: cross-site"},
       200,
       nullptr,
       "http://localhost:9518"},
      {"GET", {"Origin: http://evil.example"}, 200, nullptr, nullptr},
      {"BREW", {"Origin: http://evil.example"}, 403, "disallowed origin", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers = c.headers;
    // Each request is otherwise acceptable, so a 403 comes from the guard and not from body
    // checks.
    headers.push_back("Content-Type: application/json");
    // The toggle route takes POST, so the GET row needs a route that answers GET.
    std::string target =
        std::string(c.method) == "GET" ? "/api/privacy/telemetry/status" : "/api/privacy/telemetry/toggle";
    auto r = raw(c.method, target, headers, std::string_view(R"({"enabled":false})"));
    std::string what = std::string(c.method) + " " + (c.headers.empty() ? "" : c.headers[0]);
    EXPECT_EQ(r.status, c.status) << what;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << what;
    }
    if (c.status == 403) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << what;
    }
    // An absent header must be nullopt; an empty value would fail too.
    EXPECT_EQ(r.header("access-control-allow-origin"),
              c.allow_origin ? std::optional<std::string>(c.allow_origin) : std::nullopt)
        << what;
    // Refused answers carry it as well, since caches must keep answers for different origins
    // apart.
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers")
        << what;
  }
}

TEST_F(ApiServer, PreflightIsAnsweredByTheCorsLayerOnAnyPath) {
  for (const char* path : {"/api/privacy/telemetry/toggle", "/no/such/path"}) {
    auto allowed =
        raw("OPTIONS", path, {"Origin: http://localhost:9518", "Access-Control-Request-Method: POST"});
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.body, "");
    EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://localhost:9518");
    EXPECT_EQ(allowed.header("access-control-allow-methods"), "*");
    EXPECT_EQ(allowed.header("access-control-allow-headers"), "*");
    // A foreign preflight also gets 200. The refusal lies in the missing allow-origin header, on
    // which the browser then blocks the real request.
    auto foreign = raw("OPTIONS", path, {"Origin: http://evil.example"});
    EXPECT_EQ(foreign.status, 200);
    EXPECT_FALSE(foreign.header("access-control-allow-origin").has_value());
  }
}

TEST_F(ApiServer, RequestsForAnotherHostAreRefusedBeforeRouting) {
  for (std::string host : {"Host: evil.example:9518", "Host: 127.0.0.1", "Host: localhost:9518.evil"}) {
    auto r = raw("GET", "/api/privacy/network-log", {host});
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body, "disallowed host");
  }
  RawClient c(9518);
  // HTTP/1.0 permits a request without a Host header; it is refused like a wrong one.
  c.send("GET /api/privacy/network-log HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 403);
  EXPECT_EQ(raw("GET", "/api/privacy/network-log", {"Host: localhost:9518"}).status, 200);
}

TEST_F(ApiServer, HeadAndMethodNotAllowed) {
  auto get = raw("GET", "/api/privacy/telemetry/status");
  auto head = raw("HEAD", "/api/privacy/telemetry/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD must announce the length GET would send, although its own body is empty.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  auto wrong = raw("DELETE", "/api/privacy/telemetry/status");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("allow"), "GET, HEAD");
}

TEST_F(ApiServer, BodyLimitIsTwoMebibytes) {
  // 2,097,152 is 2 * 1024 * 1024. The two quotes count toward it, which leaves 2,097,150 letters.
  std::string fits = "\"" + std::string(2'097'152 - 2, 'a') + "\"";
  auto ok = curl_request("PUT", kBase + "/api/prefs/big", {"Content-Type: application/json"}, fits);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true,"data":true,"error":null})");
  // The added space keeps the JSON valid, so the single byte over the limit is the sole reason for
  // the 413.
  auto over = curl_request("PUT", kBase + "/api/prefs/big", {"Content-Type: application/json"}, fits + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  auto not_json = curl_request("PUT", kBase + "/api/prefs/big", {"Content-Type: text/plain"}, "\"x\"");
  EXPECT_EQ(not_json.status, 415);
  EXPECT_EQ(not_json.body, "Expected request with `Content-Type: application/json`");
}

TEST_F(ApiServer, PreferencesKeepTheirStoredForms) {
  // A string is stored as its bare text and any other value as its JSON text, and reading gives a
  // string in both cases: false comes back as "false". Objects are written compactly with sorted
  // keys, and 1e2 becomes 100.0. An encoded slash stays inside the key instead of starting a new
  // segment.
  struct Case {
    const char* key;
    const char* body;
    const char* read_back;
  } cases[] = {
      {"catalog_auto_refresh", R"("off")", R"("off")"},
      {"flag", "false", R"("false")"},
      {"nothing", "null", R"("null")"},
      {"empty", R"("")", R"("")"},
      {"obj", R"({ "b" : 1, "a" : [1, 2] })", R"("{\"a\":[1,2],\"b\":1}")"},
      {"num", "1e2", R"("100.0")"},
      {"a%20b", R"("spaced")", R"("spaced")"},
      {"a%2Fb", R"("slashed")", R"("slashed")"},
  };
  for (const auto& c : cases) {
    auto put = curl_request("PUT", kBase + "/api/prefs/" + c.key, {"Content-Type: application/json"}, c.body);
    EXPECT_EQ(put.status, 200) << c.key << " " << put.body;
    auto get = curl_request("GET", kBase + "/api/prefs/" + c.key);
    EXPECT_EQ(get.body, std::string(R"({"ok":true,"data":)") + c.read_back + R"(,"error":null})") << c.key;
  }
  EXPECT_EQ(curl_request("GET", kBase + "/api/prefs/never-written").body,
            R"({"ok":true,"data":null,"error":null})");
  // The 128th open bracket exceeds the nesting limit, so the error names column 128 and the
  // missing closing brackets are never reached.
  auto deep = curl_request("PUT", kBase + "/api/prefs/deep", {"Content-Type: application/json"},
                           std::string(128, '['));
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.body,
            "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 128");
  // A further segment after the key is no preference route.
  EXPECT_EQ(curl_request("GET", kBase + "/api/prefs/a/b").header("content-type"), "text/html");
}

TEST_F(ApiServer, TelemetryIsShownButNeverSent) {
  // Expects the state before any preview; other tests in the suite set telemetry to false or leave
  // it alone.
  auto status = curl_request("GET", kBase + "/api/privacy/telemetry/status");
  EXPECT_EQ(
      status.body,
      R"({"ok":true,"data":{"enabled":false,"lastPreviewPayload":null,"lastPreviewAt":null},"error":null})");
  auto on = curl_request("POST", kBase + "/api/privacy/telemetry/toggle", {"Content-Type: application/json"},
                         R"({"enabled":true})");
  EXPECT_EQ(
      on.body,
      R"({"ok":true,"data":{"enabled":true,"lastPreviewPayload":null,"lastPreviewAt":null},"error":null})");

  // Asking for the preview is what fills lastPreviewPayload and lastPreviewAt, so the status is
  // read again afterwards.
  auto preview = curl_request("GET", kBase + "/api/privacy/telemetry/preview");
  auto data = nlohmann::json::parse(preview.body)["data"];
  std::string payload = data["payload"];
  EXPECT_EQ(data["byteSize"], payload.size());
  // The lengths exceed 97 by 4, 7 and 10, which equals a dot plus a fraction of three, six or nine
  // digits.
  EXPECT_TRUE(payload.size() == 97 || payload.size() == 101 || payload.size() == 104 ||
              payload.size() == 107);
  EXPECT_EQ(std::string(data["endpoint"]).substr(0, 8), "https://");
  EXPECT_NE(std::string(data["endpoint"]).find("/v1/events"), std::string::npos);
  auto event = nlohmann::json::parse(payload);
  EXPECT_EQ(event["app"], "varno");
  EXPECT_EQ(event["event"], "session_start");
  EXPECT_EQ(event["version"], "0.1.0");

  auto after =
      nlohmann::json::parse(curl_request("GET", kBase + "/api/privacy/telemetry/status").body)["data"];
  EXPECT_EQ(after["enabled"], true);
  EXPECT_EQ(after["lastPreviewPayload"], payload);
  EXPECT_EQ(std::string(after["lastPreviewAt"]).back(), 'Z');
  // An empty log after the toggle and the preview shows that neither recorded a network request.
  EXPECT_EQ(curl_request("GET", kBase + "/api/privacy/network-log").body,
            R"({"ok":true,"data":[],"error":null})");

  // A bare null is well-formed JSON of the wrong type, hence 422 where a syntax error gives 400.
  auto bad = curl_request("POST", kBase + "/api/privacy/telemetry/toggle", {"Content-Type: application/json"},
                          "null");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body,
            "Failed to deserialize the JSON body into the target type: invalid type: null, expected struct "
            "ToggleReq "
            "at line 1 column 4");
}

TEST_F(ApiServer, FallbackServesFilesTheIndexOrTheBuiltInPage) {
  // A query is ignored for the lookup, doubled leading slashes still find the file, and the
  // extension is matched by case. Names are not percent-decoded: a%20b.txt finds the file with
  // that literal name. Unknown paths get the index so that the interface can route them itself,
  // but below /api/ the built-in page answers, also for POST and for a known route with a trailing
  // slash.
  struct Case {
    const char* method;
    const char* target;
    const char* content_type;
    const char* body;  // nullptr: the built-in page
  } cases[] = {
      {"GET", "/assets/app.js?v=2", "text/javascript", "console.log(1)"},
      {"GET", "//styles.css", "text/css", "body{}"},
      {"GET", "/App.JS", "application/octet-stream", "x"},
      {"GET", "/api", "application/octet-stream", "file named api"},
      {"GET", "/a%20b.txt", "application/octet-stream", "percent"},
      {"GET", "/", "text/html", "<p>index</p>"},
      {"GET", "/chat/123", "text/html", "<p>index</p>"},
      {"GET", "/../index.html", "text/html", "<p>index</p>"},
      {"GET", "/C:/x", "text/html", "<p>index</p>"},
      {"GET", "/api/does-not-exist", "text/html", nullptr},
      {"POST", "/api/does-not-exist", "text/html", nullptr},
      {"GET", "/api/privacy/network-log/", "text/html", nullptr},
  };
  for (const auto& c : cases) {
    // A default string_view passes an empty body, which differs from the nullopt default that
    // passes none.
    auto r = raw(c.method, c.target, {"Origin: http://localhost:9518"}, std::string_view());
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("content-type"), c.content_type) << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    } else {
      EXPECT_NE(r.body.find("Varno backend is running"), std::string::npos) << c.target;
    }
  }
}

TEST_F(ApiServer, BuiltInCatalogIsServedVerified) {
  // The revision here and the entry count below belong to the catalog built into the program and
  // must change together with it.
  EXPECT_EQ(curl_request("GET", kBase + "/api/catalog/status").body,
            R"({"ok":true,"data":{"discovering":false,"revision":6,"source":"generated"},"error":null})");
  auto catalog = curl_request("GET", kBase + "/api/catalog");
  EXPECT_EQ(catalog.body.find('\n'), std::string::npos);
  auto data = nlohmann::json::parse(catalog.body)["data"];
  EXPECT_EQ(data["entries"].size(), 13u);
  EXPECT_EQ(data["verifiedSignature"], "verified");
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // fixes schemaVersion as the first field.
  EXPECT_EQ(catalog.body.rfind(R"({"ok":true,"data":{"schemaVersion":1,)", 0), 0u);
}

TEST(ApiServerStart, BusyPortLeavesTheProgramRunningWithAWarning) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets the bind succeed while closed connections of the earlier server still linger on the port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9518);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The fixture's process used the same port, and binding before it is released would fail.
  ASSERT_TRUE(VarnoProcess::wait_port_closed());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  {
    // The wait for the API is switched off because this process cannot get the port and would
    // never answer.
    VarnoProcess varno({"VARNO_LOG=warn"}, {}, /*wait_for_api=*/false);
    std::string log;
    // The outcome is not checked here; on a timeout the expectations below fail and print the log
    // that was read.
    eventually([&] { return (log = varno.stderr_text()).find("another instance") != std::string::npos; },
               std::chrono::seconds(2));
    EXPECT_NE(log.find("Varno API server could not bind 127.0.0.1:9518 ("), std::string::npos) << log;
    EXPECT_NE(log.find(") \u2014 another instance is running"), std::string::npos) << log;
    // The pause gives a process that warns and then exits time to do so, which the check would
    // otherwise miss.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(varno.running());
  }
  ::close(fd);
}

}  // namespace
}  // namespace varno::testing
