/*
 * Exchanges HTTP with a server under test, either over a bare socket or through libcurl. On the
 * socket side, fill() appends received bytes to buf_, and read_line() and take() consume them from
 * its front, so bytes that arrive early wait for the next call. Calls must follow the order of the
 * wire: read_head() and then read_chunk() until it returns empty, or read_response() for the whole
 * answer. On the libcurl side both public functions go through perform(), which uses a fresh
 * handle per request; curl_request() throws on a failed transfer, while curl_stream() returns the
 * reason as text.
 */
#include "support/test_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace varno::testing {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// libcurl hands over one header line per call, without a terminating NUL, hence the explicit
// length. Returning anything but size * n would make curl abort the transfer.
size_t collect_header(char* p, size_t size, size_t n, void* out) {
  std::string_view line(p, size * n);
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new answer (after 100 Continue)
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is dropped here, as is an ordinary
  // status line.
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

namespace {

// Limits each single wait in poll, not a whole answer: a server that keeps sending small pieces
// can take longer in total.
constexpr int kTimeoutMs = 5000;

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return std::nullopt;
}

RawClient::RawClient(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // This has to precede connect, because TCP settles its window scaling during the handshake.
  if (receive_buffer != 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run for an object whose constructor throws, so the descriptor is
  // closed here.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

RawClient::~RawClient() {
  close();
}

void RawClient::shutdown_send() {
  ::shutdown(fd_, SHUT_WR);
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the descriptor as gone, so the destructor can call close() again after an explicit one
  // without closing a number that has since been reused.
  fd_ = -1;
}

std::uint16_t RawClient::local_port() const {
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
  return ntohs(addr.sin_port);
}

// The kernel may accept only part of the bytes, so the loop drops what was sent and goes on with
// the rest. MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
// would end the test program. A wait that times out also gives false.
bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, kTimeoutMs) <= 0) return false;
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Does one recv and has three outcomes that callers rely on: true when bytes were added, false
// when the connection ended or recv failed (a reset, for example), and an exception when nothing
// came in time.
bool RawClient::fill() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, kTimeoutMs) <= 0) throw std::runtime_error("no answer within the time-out");
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string RawClient::read_line() {
  for (;;) {
    size_t end = buf_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buf_.substr(0, end);
      // Removes the line together with its CR LF; whatever follows stays buffered for the next
      // read.
      buf_.erase(0, end + 2);
      return line;
    }
    if (!fill()) throw std::runtime_error("connection closed inside a line");
  }
}

std::string RawClient::take(std::size_t n) {
  while (buf_.size() < n)
    if (!fill()) throw std::runtime_error("connection closed inside a body");
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

RawResponse RawClient::read_head() {
  RawResponse r;
  std::string status_line = read_line();
  // The shortest accepted line is like "HTTP/1.1 200": 12 characters, with the status code at
  // offsets 9 to 11.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12)
    throw std::runtime_error("bad status line: " + status_line);
  r.status = std::stoi(status_line.substr(9, 3));
  for (std::string line = read_line(); !line.empty(); line = read_line()) {
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  return r;
}

std::string RawClient::read_chunk() {
  std::string size_line = read_line();
  // Chunk sizes are hexadecimal, so "1a" means 26 bytes; stoul stops at the first other character,
  // which leaves out a chunk extension after ';'.
  size_t size = std::stoul(size_line, nullptr, 16);
  if (size == 0) {
    // Trailer lines may follow the last chunk; reading up to the blank line leaves buf_ at the
    // start of the next answer.
    while (!read_line().empty()) {
    }
    return {};
  }
  std::string data = take(size);
  // Consumes the CR LF that closes the chunk's data, which the size does not count.
  read_line();
  return data;
}

RawResponse RawClient::read_response(bool head) {
  RawResponse r = read_head();
  // These answers carry no body, so waiting for one would run into the time-out. A 1xx answer is
  // returned by itself; the final answer needs another call.
  if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
  // Chunked coding is looked at before the length because HTTP gives it precedence when both
  // headers are present.
  if (auto te = r.header("transfer-encoding"); te && lower(*te) == "chunked") {
    for (std::string c = read_chunk(); !c.empty(); c = read_chunk()) r.body += c;
  } else if (auto len = r.header("content-length")) {
    r.body = take(std::stoul(*len));
  } else {
    // With neither header the body runs to the end of the connection; if the server keeps it open
    // and silent, fill() throws.
    while (fill()) {
    }
    r.body = std::move(buf_);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    buf_.clear();
  }
  return r;
}

// Drops bytes as they come, so a large body never piles up in memory. With 10 bytes buffered and n
// = 4, it removes 4 and leaves 6 for the next read.
std::size_t RawClient::skip(std::size_t n) {
  std::size_t dropped = 0;
  while (dropped < n) {
    if (buf_.empty() && !fill()) break;
    const std::size_t k = std::min(n - dropped, buf_.size());
    buf_.erase(0, k);
    dropped += k;
  }
  return dropped;
}

// Buffered bytes count as something the server sent, so the answer is then false without a wait. A
// time-out, thrown by fill(), also means false: the connection is still open. Bytes that arrive
// during the check stay in buf_.
bool RawClient::closed_by_server() {
  try {
    if (!buf_.empty()) return false;
    return !fill();
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<std::string>& header_lines, std::optional<std::string_view> body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& h : header_lines)
    has_host |= h.size() >= 5 && (h.compare(0, 5, "Host:") == 0 || h.compare(0, 5, "host:") == 0);
  if (!has_host) out += "Host: 127.0.0.1:9518\r\n";
  for (const auto& h : header_lines) out += h + "\r\n";
  // A body that is given but empty still gets "Content-Length: 0", unlike no body at all.
  if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

std::optional<std::string> CurlResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return std::nullopt;
}

namespace {

// One request on a handle of its own: the body goes to `on_data` as it arrives, each header line to
// `on_header` when given. The answer's status, and curl's result.
std::pair<long, CURLcode> perform(std::string_view method, const std::string& url,
                                  const std::vector<std::string>& header_lines, const std::string& body,
                                  long timeout_ms, const std::function<void(std::string_view)>& on_data,
                                  std::vector<std::pair<std::string, std::string>>* on_header) {
  // A static local is initialised once, even with several threads, so later requests skip the
  // global set-up.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw std::runtime_error("curl_global_init failed");
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : header_lines) headers = curl_slist_append(headers, h.c_str());
  std::string m(method);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Bypasses a proxy named in the environment, which would otherwise receive the requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
  // POST and PUT set the fields even for an empty body, so that curl sends a length of 0. curl
  // keeps the pointer without copying, so `body` must outlive the transfer; the explicit size lets
  // it contain NUL bytes.
  if (!body.empty() || m == "POST" || m == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &on_data);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) {
        (*static_cast<const std::function<void(std::string_view)>*>(out))(std::string_view(p, size * n));
        return size * n;
      });
  if (on_header != nullptr) {
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collect_header);
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Read even after a failure: the status stays 0 if no answer began, but can be 200 when a stream
  // broke off midway.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return {status, rc};
}

}  // namespace

CurlResult curl_request(std::string_view method, const std::string& url,
                        const std::vector<std::string>& header_lines, const std::string& body,
                        long timeout_ms) {
  CurlResult result;
  const auto [status, rc] = perform(
      method, url, header_lines, body, timeout_ms, [&](std::string_view data) { result.body += data; },
      &result.headers);
  result.status = status;
  if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
  return result;
}

CurlStreamResult curl_stream(const std::string& url, const std::vector<std::string>& header_lines,
                             const std::string& body, const std::function<void(std::string_view)>& on_data,
                             long timeout_ms) {
  const auto [status, rc] = perform("POST", url, header_lines, body, timeout_ms, on_data, nullptr);
  return {status, rc == CURLE_OK ? std::string() : curl_easy_strerror(rc)};
}

}  // namespace varno::testing
