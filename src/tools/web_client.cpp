#include "tools/web_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/utf8.h"

namespace varno {
namespace {

struct Transfer {
  const WebRequest* request = nullptr;
  CURL* curl = nullptr;
  bool headers_done = false;
  bool stop_redirect = false;
  bool cap_reached = false;
  std::optional<std::string> too_large;
  std::string body;
  long status = 0;
  std::optional<std::string> location;
};

std::string trim_ascii(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->location.reset();
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return line.size();
    if (t->request->follow_redirects && code >= 300 && code < 400 && t->location) return line.size();
    t->status = code;
    t->headers_done = true;
    if (!t->request->follow_redirects && code >= 300 && code < 400) {
      t->stop_redirect = true;
      return 0;
    }
    curl_off_t declared = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared >= 0 && static_cast<std::uint64_t>(declared) > 16 * t->request->body_cap) {
      t->too_large = fmt::format("response too large ({} bytes)", declared);
      return 0;
    }
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "location") {
      // Keep the value without the line end; the caller checks and trims it.
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      t->location = std::string(value);
    }
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::uint64_t room = t->request->body_cap - t->body.size();
  t->body.append(data, static_cast<size_t>(std::min<std::uint64_t>(room, n)));
  if (t->body.size() >= t->request->body_cap) {
    t->cap_reached = true;
    return 0;  // stop: the rest is neither read nor waited for
  }
  return n;
}

}  // namespace

WebResponse web_get(const WebRequest& request) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  WebResponse out;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    out.error = "could not create the HTTP client";
    return out;
  }
  Transfer t;
  t.request = &request;
  t.curl = curl.get();
  CURL* h = curl.get();
  curl_slist* resolve = nullptr;
  if (request.pinned_resolve) resolve = curl_slist_append(nullptr, request.pinned_resolve->c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> resolve_owner(resolve, curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, kWebUserAgent);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never through a proxy: the address checks must hold
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);

  CURLcode rc = curl_easy_perform(h);
  std::string err_text = errbuf[0] ? trim_ascii(errbuf) : curl_easy_strerror(rc);
  if (!t.headers_done) {
    out.error = rc == CURLE_OK ? std::string("the server sent no answer") : err_text;
    return out;
  }
  out.status = t.status;
  out.location = t.location;
  if (t.too_large) {
    out.body_error = t.too_large;
  } else if (rc != CURLE_OK && !t.cap_reached && !t.stop_redirect) {
    out.body_error = err_text;
  } else {
    out.body_bytes = t.body.size();
    out.body = to_valid_utf8(t.body);
  }
  return out;
}

}  // namespace varno
