/*
 * Fetches a web page for the model and returns its text, refusing hosts that are or resolve to
 * local addresses. Each hop goes through the same steps: the address is checked and put in the
 * form to request, the request runs on the blocking pool, and its outcome is written to the
 * network log. A redirect is resolved against the current address and sent round the loop again; a
 * final response is turned into text and cut to length. Refusals and errors end the loop as a
 * failed tool result.
 */
#include "tools/fetch_url.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/url.hpp>
#include <cstring>
#include <variant>
#include <vector>

#include "base/runtime.h"
#include "base/text.h"
#include "base/utf8.h"
#include "db/net_log.h"
#include "tools/html_to_text.h"
#include "tools/web_client.h"

namespace urls = boost::urls;

namespace varno {
namespace {

constexpr const char* kPurpose = "tool:fetch_url";
constexpr int kMaxRedirects = 5;
constexpr size_t kMaxChars = 8000;

struct Refusal {
  std::string reason;
};

struct Approved {
  std::string url;  // what is requested (an IPv4 host in its dotted form)
  std::optional<std::string> pinned_resolve;
};

bool is_loopback(const in_addr& a) {
  return (ntohl(a.s_addr) >> 24) == 127;
}

// allow_loopback lifts the refusal for 127.x.x.x alone; the other local ranges stay refused.
bool refused(const in_addr& a, const FetchOptions& o) {
  return is_local_address(a) && !(o.allow_loopback && is_loopback(a));
}
// An IPv4-mapped loopback address is not ::1, so it stays refused even with allow_loopback.
bool refused(const in6_addr& a, const FetchOptions& o) {
  return is_local_address(a) && !(o.allow_loopback && IN6_IS_ADDR_LOOPBACK(&a));
}

// Reads one number of an IPv4 host, with 0x for hexadecimal and a leading 0 for octal: 0x7f is
// 127, 010 is 8, 08 is no number, and a bare 0x is 0.
std::optional<uint64_t> parse_ipv4_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0 || d >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Capped after each digit, so a long run cannot wrap the 64 bits back to a small, acceptable
    // value.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // stays out of range
  }
  return value;
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// `ref` (an address or a relative reference) with the characters that the WHATWG URL parser takes in a
// path, query or fragment but RFC 3986 does not (" < > [ ] ^ ` { | } and bytes above 0x7E) percent-encoded
// there, as they go on the wire. The authority is left as it is, so every host check sees what it saw.
std::string encode_lenient_chars(std::string_view ref) {
  size_t from = 0;
  size_t colon = 0;
  while (colon < ref.size() && is_scheme_char(ref[colon])) ++colon;
  const bool has_scheme = colon > 0 && colon < ref.size() && ref[colon] == ':' &&
                          std::isalpha(static_cast<unsigned char>(ref[0]));
  const size_t after_scheme = has_scheme ? colon + 1 : 0;
  if (ref.substr(after_scheme).starts_with("//")) {
    from = ref.find_first_of("/?#", after_scheme + 2);
    if (from == std::string_view::npos) return std::string(ref);
  }
  std::string out(ref.substr(0, from));
  for (char ch : ref.substr(from)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x7E || std::string_view("\"<>[]^`{|}").find(ch) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

struct LookupJob {
  std::string host;
  std::string port;
  // The addresses, or the resolver's error text.
  std::variant<std::vector<sockaddr_storage>, std::string> operator()() const {
    addrinfo hints{};
    // One socket type, otherwise getaddrinfo can list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return std::string(::gai_strerror(rc));
    std::vector<sockaddr_storage> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      sockaddr_storage s{};
      std::memcpy(&s, p->ai_addr, p->ai_addrlen);
      out.push_back(s);
    }
    ::freeaddrinfo(res);
    return out;
  }
};

// Decides whether one hop may be requested, and in what form. A literal address is judged
// directly; a name is resolved and the addresses it gives are judged. `address` is held by
// reference across the lookup, so the caller must keep it alive until the result is there.
boost::asio::awaitable<std::variant<Approved, Refusal>> check_address(const std::string& address,
                                                                      const FetchOptions& options) {
  constexpr const char* kUnparsable = "could not parse the URL host";
  constexpr const char* kLocal = "refusing to fetch a loopback / private / link-local address";
  auto parsed = urls::parse_uri(address);
  if (!parsed) co_return Refusal{kUnparsable};
  urls::url u(*parsed);
  const std::string scheme = ascii_lower(u.scheme());
  if ((scheme != "http" && scheme != "https") || !u.has_authority() || u.encoded_host().empty()) {
    co_return Refusal{kUnparsable};
  }
  std::string port = u.has_port() ? std::string(u.port()) : (scheme == "http" ? "80" : "443");

  if (u.host_type() == urls::host_type::ipv6) {
    auto v6 = u.host_ipv6_address().to_bytes();
    in6_addr a;
    std::memcpy(&a, v6.data(), 16);
    if (refused(a, options)) co_return Refusal{kLocal};
    co_return Approved{std::string(u.buffer()), std::nullopt};
  }
  if (u.host_type() == urls::host_type::ipvfuture) co_return Refusal{kUnparsable};

  const std::string host = ascii_lower(u.host());  // percent-decoded
  if (auto v4 = parse_url_ipv4(host)) {
    if (refused(*v4, options)) co_return Refusal{kLocal};
    // Rewritten in dotted form, so that the client gets the number judged here and need not
    // interpret a spelling such as 127.1 by rules of its own.
    u.set_host_ipv4(urls::ipv4_address(ntohl(v4->s_addr)));
    co_return Approved{std::string(u.buffer()), std::nullopt};
  }
  if (host.empty()) co_return Refusal{kUnparsable};
  // A final dot names the same host, so it is dropped before the comparison. These names are
  // refused even with allow_loopback.
  std::string bare = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
  if (bare == "localhost" || bare.ends_with(".localhost"))
    co_return Refusal{"refusing to fetch a local address"};

  LookupJob job{host, port};
  auto looked_up = co_await run_blocking(std::move(job));
  if (auto* err = std::get_if<std::string>(&looked_up)) co_return Refusal{"could not resolve host: " + *err};
  auto& addrs = std::get<std::vector<sockaddr_storage>>(looked_up);
  if (addrs.empty()) co_return Refusal{"host did not resolve"};
  // Becomes host:port:a,b with IPv6 addresses in brackets, because they contain colons themselves.
  // It carries the addresses judged here along with the request, as a second lookup could answer
  // differently.
  std::string pinned = host + ":" + port + ":";
  bool first = true;
  for (const auto& s : addrs) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (s.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(s).sin_addr;
      // One local address refuses the whole host, even beside public ones, since any address in
      // the list might be the one connected to.
      if (refused(a, options)) co_return Refusal{kLocal};
      ::inet_ntop(AF_INET, &a, text, sizeof text);
      pinned += std::string(first ? "" : ",") + text;
    } else if (s.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(s).sin6_addr;
      if (refused(a, options)) co_return Refusal{kLocal};
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
      pinned += std::string(first ? "[" : ",[") + text + "]";
    } else {
      continue;
    }
    first = false;
  }
  // Still true when the lookup gave neither IPv4 nor IPv6 addresses; the pin would then name none.
  if (first) co_return Refusal{"host did not resolve"};
  co_return Approved{address, pinned};
}

// The Location header resolved against `current`, or nothing when it is unusable.
std::optional<std::string> redirect_target(const std::string& current,
                                           const std::optional<std::string>& location) {
  if (!location) return std::nullopt;
  for (unsigned char c : *location) {
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return std::nullopt;
  }
  auto base = urls::parse_uri(current);
  const std::string encoded = encode_lenient_chars(*location);
  auto ref = urls::parse_uri_reference(encoded);  // a view into `encoded`
  if (!base || !ref) return std::nullopt;
  urls::url dest;
  if (!urls::resolve(*base, *ref, dest)) return std::nullopt;
  const std::string scheme = ascii_lower(dest.scheme());
  // Keeps a redirect from leading to another scheme; its host is judged by check_address on the
  // next round.
  if (scheme != "http" && scheme != "https") return std::nullopt;
  dest.normalize_scheme();
  dest.normalize_authority();
  return std::string(dest.buffer());
}

struct FetchJob {
  WebRequest request;
  WebResponse operator()() const { return web_get(request); }
};

}  // namespace

bool is_local_address(const in_addr& v4) {
  // In host byte order the shifts compare prefixes: 0xA9FE is 169.254, 0xAC1 covers 172.16 to
  // 172.31, and 0xC0A8 is 192.168.
  uint32_t a = ntohl(v4.s_addr);
  uint32_t top = a >> 24;
  return top == 0 || top == 10 || top == 127 || (a >> 16) == 0xA9FE || (a >> 20) == 0xAC1 ||
         (a >> 16) == 0xC0A8 || a == 0xFFFFFFFFu;
}

bool is_local_address(const in6_addr& v6) {
  if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6)) return true;
  // Masking the lowest bit matches both fc and fd, the unique local range.
  if ((v6.s6_addr[0] & 0xFE) == 0xFC) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4;
    std::memcpy(&v4, v6.s6_addr + 12, 4);
    // Judged as the IPv4 address it carries; the IPv6 tests above do not cover the IPv4 ranges.
    return is_local_address(v4);
  }
  return false;
}

// Each part but the last is one byte, and the last fills the bytes that remain. 127.1 has two
// parts: last_bits is 8 * (5 - 2) = 24, so the value is 127 << 24 | 1, the same as 127.0.0.1. A
// host that is no such number gives none, and check_address goes on to treat it as a name.
std::optional<in_addr> parse_url_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.empty() || parts.size() > 4 || !parse_ipv4_part(parts.back())) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto part = parse_ipv4_part(parts[i]);
    if (!part || *part > 255) return std::nullopt;
    value = (value << 8) | *part;
  }
  uint64_t last = *parse_ipv4_part(parts.back());
  unsigned last_bits = static_cast<unsigned>(8 * (5 - parts.size()));
  if (last >= (1ull << last_bits)) return std::nullopt;
  value = (value << last_bits) | last;
  in_addr out;
  out.s_addr = htonl(static_cast<uint32_t>(value));
  return out;
}

// `ctx` is a reference used after suspensions, so the caller must keep it alive until the
// coroutine ends.
boost::asio::awaitable<ToolResult> fetch_url(std::string url, const ToolContext& ctx, FetchOptions options) {
  // Comes first, so that a chat with web tools off causes not even a name lookup.
  if (!ctx.web_enabled) co_return ToolResult::failure("web tools are off for this chat");
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    co_return ToolResult::failure("only http(s) URLs are supported");
  }
  std::string current = encode_lenient_chars(url);
  for (int redirects = 0;;) {
    // Run for each hop, not just the first: a public page can redirect to a local address.
    auto checked = co_await check_address(current, options);
    if (auto* r = std::get_if<Refusal>(&checked)) co_return ToolResult::failure("fetch failed: " + r->reason);
    auto& approved = std::get<Approved>(checked);
    FetchJob job;
    job.request.url = approved.url;
    job.request.pinned_resolve = approved.pinned_resolve;
    WebResponse resp = co_await run_blocking(std::move(job));
    if (resp.error) {
      insert_net_log(ctx.db, "GET", current, kPurpose, 0, 0, std::nullopt, resp.error);
      co_return ToolResult::failure("fetch failed: " + *resp.error);
    }
    auto status = static_cast<std::uint16_t>(resp.status);
    if (resp.status >= 300 && resp.status <= 399) {
      insert_net_log(ctx.db, "GET", current, kPurpose, 0, 0, status, std::nullopt);
      // Five redirects are followed, so at most six requests go out; a sixth redirect is logged
      // and then fails.
      if (redirects == kMaxRedirects) co_return ToolResult::failure("fetch failed: too many redirects");
      auto next = redirect_target(current, resp.location);
      if (!next) co_return ToolResult::failure("fetch failed: unsupported redirect target");
      current = *next;
      ++redirects;
      continue;
    }
    if (resp.body_error) {
      insert_net_log(ctx.db, "GET", current, kPurpose, 0, 0, status, resp.body_error);
      co_return ToolResult::failure("fetch failed: " + *resp.body_error);
    }
    insert_net_log(ctx.db, "GET", current, kPurpose, 0, resp.body_bytes, status, std::nullopt);
    bool cut = false;
    // The limit applies to the extracted text, so markup does not use it up.
    std::string text = first_chars(html_to_text(resp.body), kMaxChars, cut);
    if (cut) text += "\n\n[... truncated for length ...]";
    co_return ToolResult::success(std::move(text));
  }
}

}  // namespace varno
