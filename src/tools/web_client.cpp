/*
 * Runs one blocking GET and sorts its end into three cases: no answer, an answer whose body
 * failed, or an answer with a body. libcurl calls `on_header` and `on_body` during the transfer,
 * and both record into one `Transfer` on the stack of `web_get`. A callback stops the transfer by
 * returning fewer bytes than it was given, which libcurl reports as an error, so each deliberate
 * stop leaves a mark that `web_get` weighs together with the result code.
 */
#include "tools/web_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "net/easy_handle.h"
#include "net/header_line.h"
#include "net/transfer_options.h"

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
  net::HeadReader head;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view raw(data, size * count);
  if (t->head.read(raw).kind == net::HeaderLine::Kind::end) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return raw.size();
    // A redirect that libcurl will follow is not the answer yet. If it gives up after the tenth,
    // `headers_done` is still false and `web_get` reports an error. A 3xx without a location, such
    // as 304, is taken as final.
    if (t->request->follow_redirects && code >= 300 && code < 400 && t->head.field("location").has_value())
      return raw.size();
    t->status = code;
    t->headers_done = true;
    if (!t->request->follow_redirects && code >= 300 && code < 400) {
      t->stop_redirect = true;
      return 0;
    }
    curl_off_t declared = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // The length is -1 when none is declared; testing that before the cast keeps it from becoming
    // a huge number. With the default cap of 1048576, 16777216 declared bytes pass and one more is
    // refused.
    if (declared >= 0 && static_cast<std::uint64_t>(declared) > 16 * t->request->body_cap) {
      t->too_large = fmt::format("response too large ({} bytes)", declared);
      return 0;
    }
  }
  return raw.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Cannot wrap, as the append never takes more than the room left. With room for 10 bytes, a
  // chunk of 16 adds 10 and ends the transfer.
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
  WebResponse out;
  net::EasyHandle curl;
  if (!curl) {
    out.error = "could not create the HTTP client";
    return out;
  }
  Transfer t;
  t.request = &request;
  t.curl = curl.get();
  CURL* h = curl.get();
  net::HeaderList resolve;  // not headers: CURLOPT_RESOLVE takes the same kind of list
  if (request.pinned_resolve) resolve.append(*request.pinned_resolve);
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Never through a proxy: the address checks must hold for the connection itself.
  net::set_common_options(h, net::ProxyRule::none(),
                          {.connect = request.connect_timeout, .total = request.total_timeout});

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, kWebUserAgent);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (!resolve.empty()) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());

  net::DescriptorWatch descriptors(h);  // written to by the transfer's callbacks

  CURLcode rc = curl_easy_perform(h);
  const std::string err_text(trim(net::failure_text(rc, errbuf, descriptors), " \t\r\n"));
  // Judged by the head, not by `rc`: a transfer that broke off after a complete head still yields
  // a status.
  if (!t.headers_done) {
    out.error = rc == CURLE_OK ? std::string("the server sent no answer") : err_text;
    return out;
  }
  out.status = t.status;
  // The value without the line end and the white space around it; the caller checks it.
  if (const auto location = t.head.field("location")) out.location = std::string(*location);
  // Tested first, as this stop also leaves a failing `rc`. A body cut at the cap counts as success
  // and keeps the bytes read.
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
