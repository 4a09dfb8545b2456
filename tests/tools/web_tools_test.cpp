#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "db/database.h"
#include "support/faults.h"
#include "support/temp_home.h"
#include "tool_support.h"
#include "tools/fetch_url.h"
#include "tools/web_client.h"
#include "tools/web_search.h"

namespace varno {
namespace {

using testing::run_sync;
using testing::WebServer;

class WebTools : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Database::open_file(home.path() / "t.db");
    ctx.db = db;
    ctx.web_enabled = true;
    ::setenv("VARNO_SEARCH_URL", server.url("/html/").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VARNO_SEARCH_URL"); }
  // Oldest first.
  std::vector<NetLogEntry> log() {
    auto rows = db->list_net_log();
    // list_net_log gives the newest first; turned round, rows[0] is the first request of the test.
    std::reverse(rows.begin(), rows.end());
    return rows;
  }
  ToolResult fetch(const std::string& url) {
    return run_sync(fetch_url(url, ctx, FetchOptions{.allow_loopback = true}));
  }

  testing::TempHome home;
  std::shared_ptr<Database> db;
  ToolContext ctx;
  WebServer server;
};

// One search result whose target is percent-encoded in the uddg parameter, so block(3) leads to
// the host site3.example. The x=1 after it must not end up in the address, nor the spaces after
// the snippet in the text.
std::string block(int n) {
  return "<div class=\"result__body\"><a class=\"result__a\" href=\"//r/l/?uddg=https%3A%2F%2Fsite" +
         std::to_string(n) + ".example%2F&amp;x=1\">Title " + std::to_string(n) +
         "</a><a class=\"result__snippet\">Snippet " + std::to_string(n) + "  </a></div>";
}

TEST_F(WebTools, SearchReturnsFiveEntriesAndLogsTheQuery) {
  std::string page = "<html>";
  for (int i = 1; i <= 12; ++i) page += block(i);
  server.set("/html/", page);
  ToolResult r = run_sync(web_search("caf\u00e9 and more", ctx));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.text.starts_with("1. Title 1\nhttps://site1.example/\nSnippet 1\n\n2. Title 2\n")) << r.text;
  EXPECT_TRUE(r.text.ends_with("5. Title 5\nhttps://site5.example/\nSnippet 5")) << r.text;
  // The request is form-encoded: é goes out as its two UTF-8 bytes and spaces as +, while the log
  // row below keeps the query readable.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/html/?q=caf%C3%A9+and+more"});
  auto rows = log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].url, server.url("/html/") + "?q=caf\u00e9 and more");
  EXPECT_EQ(rows[0].purpose, "tool:search");
  // 14 bytes for 13 characters, since é takes two.
  EXPECT_EQ(rows[0].bytes_out, std::string("caf\u00e9 and more").size());
  EXPECT_EQ(rows[0].bytes_in, page.size());
  EXPECT_EQ(rows[0].status, 200);
}

TEST_F(WebTools, SearchFailuresAndEmptyPages) {
  server.set("/html/", "<h1>oops</h1>", 500);
  // A status of 500 is no failure of the search: the page is still parsed, and it holds no
  // results.
  EXPECT_EQ(run_sync(web_search("x", ctx)).text, "(no results)");
  // 16777217 is one byte over 16 MiB. The announced length is enough for the refusal, so no body
  // is counted and bytes_in stays 0.
  server.set("/html/", "short", 200, {"Content-Length: 16777217"});
  ToolResult big = run_sync(web_search("x", ctx));
  EXPECT_EQ(big.text, "search failed: response too large (16777217 bytes)");
  ::setenv("VARNO_SEARCH_URL", "http://127.0.0.1:1/html/", 1);
  ToolResult down = run_sync(web_search("x", ctx));
  EXPECT_TRUE(down.text.starts_with("search failed: ")) << down.text;
  auto rows = log();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, 500);
  EXPECT_EQ(rows[1].note, "response too large (16777217 bytes)");
  EXPECT_EQ(rows[1].bytes_in, 0u);
  EXPECT_FALSE(rows[2].status.has_value());
  EXPECT_TRUE(rows[2].note.has_value());
}

// With the descriptor table full, the web tools' request says why it could not connect.
TEST(WebClient, AConnectionRefusedADescriptorSaysSo) {
  WebRequest request;
  request.url = "http://127.0.0.1:1/";
  WebResponse response;
  {
    // In force only for the request: the block ends before the last check, so the test framework
    // has descriptors again.
    testing::DescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.in_force());
    response = web_get(request);
  }
  EXPECT_EQ(response.error, "opening a connection failed: Too many open files");
}

TEST_F(WebTools, FetchRefusesLocalAndOddAddressesBeforeSending) {
  struct Case {
    const char* url;
    const char* want;
  };
  const std::string local = "fetch failed: refusing to fetch a loopback / private / link-local address";
  // The scheme is matched as written, so upper case or a leading space is refused. Numeric hosts
  // are judged by the address they stand for, whether short, hexadecimal or IPv4 inside IPv6, and
  // localhost and its subdomains by name.
  const Case cases[] = {
      {"HTTP://example.com/", "only http(s) URLs are supported"},
      {" http://example.com/", "only http(s) URLs are supported"},
      {"ftp://example.com/", "only http(s) URLs are supported"},
      {"http://127.1/", local.c_str()},
      {"http://[::1]/", local.c_str()},
      {"http://[::ffff:10.0.0.1]/", local.c_str()},
      {"http://169.254.169.254/latest", local.c_str()},
      {"http://0.0.0.0:8080/", local.c_str()},
      {"http://0x7f000001/", local.c_str()},
      {"http://192.168.1.1/", local.c_str()},
      {"http://172.31.0.1/", local.c_str()},
      {"http://localhost:9518/", "fetch failed: refusing to fetch a local address"},
      {"http://api.localhost/", "fetch failed: refusing to fetch a local address"},
      {"http:///nohost", "fetch failed: could not parse the URL host"},
      {"http://host.invalid/", nullptr},
  };
  for (const auto& c : cases) {
    ToolResult r = run_sync(fetch_url(c.url, ctx));
    EXPECT_FALSE(r.ok) << c.url;
    if (c.want) {
      EXPECT_EQ(r.text, c.want) << c.url;
    } else {
      EXPECT_TRUE(r.text.starts_with("fetch failed: could not resolve host: ")) << r.text;
    }
  }
  // Refusals and a failed lookup alike end before a request, so nothing was logged.
  EXPECT_TRUE(log().empty());
}

TEST_F(WebTools, LocalAddressRanges) {
  auto v4 = [](const char* s) {
    in_addr a;
    inet_pton(AF_INET, s, &a);
    return is_local_address(a);
  };
  auto v6 = [](const char* s) {
    in6_addr a;
    inet_pton(AF_INET6, s, &a);
    return is_local_address(a);
  };
  for (const char* s : {"0.1.2.3", "10.9.9.9", "127.0.0.1", "169.254.1.1", "172.16.0.1", "172.31.255.255",
                        "192.168.0.1", "255.255.255.255"}) {
    EXPECT_TRUE(v4(s)) << s;
  }
  for (const char* s : {"8.8.8.8", "172.32.0.1", "172.15.255.255", "192.169.0.1", "255.255.255.254"}) {
    EXPECT_FALSE(v4(s)) << s;
  }
  for (const char* s : {"::", "::1", "fe80::1", "fc00::1", "fdff::1", "::ffff:192.168.0.1"})
    EXPECT_TRUE(v6(s)) << s;
  for (const char* s : {"2001:db8::1", "::ffff:8.8.8.8", "fec0::1"}) EXPECT_FALSE(v6(s)) << s;
  auto ip = [](const char* s) {
    auto a = parse_url_ipv4(s);
    if (!a) return std::string("none");
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &*a, text, sizeof text);
    return std::string(text);
  };
  // Fewer than four parts are allowed, the last one filling the bytes left over: 127.1 is
  // 127.0.0.1. A leading 0x means hexadecimal and a leading 0 octal, so 017700000001 is
  // 0x7f000001.
  EXPECT_EQ(ip("127.1"), "127.0.0.1");
  EXPECT_EQ(ip("0x7f.1"), "127.0.0.1");
  EXPECT_EQ(ip("017700000001"), "127.0.0.1");
  EXPECT_EQ(ip("1.2.3.4."), "1.2.3.4");
  EXPECT_EQ(ip("example.com"), "none");
  EXPECT_EQ(ip("1.2.3.256"), "none");
}

TEST_F(WebTools, FetchFollowsCheckedRedirectsAndCutsText) {
  server.set("/page", "<p>" + std::string(7990, 'a') + "</p>\n <b>b</b>");
  // A relative Location is resolved against /r1, giving /page.
  server.set("/r1", "", 302, {"Location: page"});
  ToolResult r = fetch(server.url("/r1"));
  ASSERT_TRUE(r.ok) << r.text;
  // Compared through == so that a failure prints the size and not 8000 letters.
  EXPECT_TRUE(r.text == std::string(7990, 'a') + " b") << r.text.size();
  server.set("/exact", std::string(8000, 'z'));
  EXPECT_TRUE(fetch(server.url("/exact")).text == std::string(8000, 'z'));
  // 8001 characters in 8003 bytes. The limit of 8000 counts characters, so the first é stays whole
  // and the second is cut.
  server.set("/long", std::string(7999, 'z') + "\u00e9\u00e9");
  EXPECT_TRUE(fetch(server.url("/long")).text ==
              std::string(7999, 'z') + "\u00e9\n\n[... truncated for length ...]");
  server.set("/gone", "<h1>Not here</h1>", 404);
  EXPECT_EQ(fetch(server.url("/gone")).text, "Not here");
  auto rows = log();
  // Four fetches but five rows, as the redirect is logged as a request of its own.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].url, server.url("/r1"));
  EXPECT_EQ(rows[0].status, 302);
  EXPECT_EQ(rows[1].url, server.url("/page"));
  EXPECT_EQ(rows[1].purpose, "tool:fetch_url");
  EXPECT_EQ(rows[4].status, 404);
}

TEST_F(WebTools, FetchTakesWhatWhatwgParsingTakesInPathQueryAndFragment) {
  // [ ] { } | (and the other characters the WHATWG parser admits there) go out percent-encoded; a
  // redirect's Location may carry them too.
  server.set("/a%5B1%5D", "<p>listed</p>");
  server.set("/r", "", 302, {"Location: /a[1]?q={x}|^"});
  const std::string url = server.url("/a[1]?filter[status]=open&x={a}|b^`\"<>\u00e9#frag[1]");
  ToolResult r = fetch(url);
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "listed");
  EXPECT_EQ(fetch(server.url("/r")).text, "listed");
  auto seen = server.requests();
  // One request for the first fetch and two for the redirected one, so seen[2] is the redirect's
  // target.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "/a%5B1%5D?filter%5Bstatus%5D=open&x=%7Ba%7D%7Cb%5E%60%22%3C%3E%C3%A9");
  EXPECT_EQ(seen[2], "/a%5B1%5D?q=%7Bx%7D%7C%5E");
  // The fragment is kept in the log, encoded, though it is not part of the request the server saw.
  EXPECT_EQ(log().front().url,
            server.url("/a%5B1%5D?filter%5Bstatus%5D=open&x=%7Ba%7D%7Cb%5E%60%22%3C%3E%C3%A9#frag%5B1%5D"));
  // The host is never rewritten: brackets there are still an IPv6 literal or a refusal.
  EXPECT_EQ(run_sync(fetch_url("http://[::1]/a[1]", ctx)).text,
            "fetch failed: refusing to fetch a loopback / private / link-local address");
  EXPECT_EQ(run_sync(fetch_url("http://exa[mple.com/", ctx)).text,
            "fetch failed: could not parse the URL host");
}

TEST_F(WebTools, FetchRedirectFailures) {
  for (int i = 0; i < 6; ++i) {
    server.set("/loop" + std::to_string(i), "", 301, {"Location: /loop" + std::to_string(i + 1)});
  }
  server.set("/loop6", "end");
  EXPECT_EQ(fetch(server.url("/loop1")).text, "end");  // five redirects are followed
  // /loop0 needs a sixth redirect. It is refused after /loop5 has answered, so this fetch makes
  // six requests, as does the one from /loop1 that ends at /loop6.
  EXPECT_EQ(fetch(server.url("/loop0")).text, "fetch failed: too many redirects");
  EXPECT_EQ(log().size(), 6u + 6u);

  server.set("/private", "", 302, {"Location: http://10.0.0.1/"});
  server.set("/ftp", "", 302, {"Location: ftp://example.com/"});
  // A 304 without a Location is handled as a redirect with nowhere to go.
  server.set("/nolocation", "", 304);
  EXPECT_EQ(fetch(server.url("/private")).text,
            "fetch failed: refusing to fetch a loopback / private / link-local address");
  EXPECT_EQ(fetch(server.url("/ftp")).text, "fetch failed: unsupported redirect target");
  EXPECT_EQ(fetch(server.url("/nolocation")).text, "fetch failed: unsupported redirect target");
  EXPECT_EQ(log().size(), 12u + 3u);

  server.set("/huge", "x", 200, {"Content-Length: 16777217"});
  EXPECT_EQ(fetch(server.url("/huge")).text, "fetch failed: response too large (16777217 bytes)");
  EXPECT_EQ(log().back().note, "response too large (16777217 bytes)");
  ToolResult down = fetch("http://127.0.0.1:1/");
  EXPECT_TRUE(down.text.starts_with("fetch failed: ")) << down.text;
  EXPECT_FALSE(log().back().status.has_value());
}

}  // namespace
}  // namespace varno
