#include "agent/chat_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/async_transfer.h"
#include "net/easy_handle.h"
#include "net/header_line.h"
#include "net/transfer_options.h"
#include "net/warm_socket.h"

namespace varno {

namespace asio = boost::asio;

namespace {

// The libcurl handles of one client: an easy handle and the multi handle that runs it, whose connection
// cache keeps the connection to the inference server open between exchanges.
struct Handles {
  net::EasyHandle easy;
  net::MultiHandle multi;
};

// Idle handles of ended turns, so that the next turn's first exchange reuses the open connection
// instead of making a new one.
class IdleHandles {
 public:
  Handles take() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        Handles handles = std::move(idle_.back());
        idle_.pop_back();
        return handles;
      }
    }
    return Handles{};
  }
  // A pair beyond the kept few is cleaned up by the caller, outside the lock.
  void give_back(Handles& handles) {
    MutexLock lock(mu_);
    if (idle_.size() < kKeep) idle_.push_back(std::move(handles));
  }

 private:
  static constexpr std::size_t kKeep = 4;
  Mutex mu_;
  // State below is protected by `mu_`.
  std::vector<Handles> idle_ VARNO_GUARDED_BY(mu_);
};

IdleHandles& idle_handles() {
  static auto* handles = new IdleHandles;  // never destroyed: turns may end after main returns
  return *handles;
}

}  // namespace

struct ChatClient::Handle {
  Handles curl = idle_handles().take();
  ~Handle() {
    if (curl.easy && curl.multi) idle_handles().give_back(curl);
  }
};

namespace {

constexpr std::size_t kErrorBodyKeep = 64 * 1024;

// One exchange's answer as libcurl delivers it: the head's facts, and the body's bytes not yet read by
// the coroutine (a 2xx answer) or the start of an error answer's body.
struct Answer {
  CURL* easy = nullptr;
  long status = 0;
  bool head_done = false;
  net::HeadReader head;
  std::string body;
  std::string error_body;

  bool success() const { return status >= 200 && status <= 299; }
  std::string content_type() const { return std::string(head.field("content-type").value_or("")); }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Answer*>(user);
  const net::HeaderLine line = a->head.read(std::string_view(data, size * count));
  if (line.kind == net::HeaderLine::Kind::end) {
    long code = 0;
    curl_easy_getinfo(a->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // an interim 1xx head is followed by the real one
      a->status = code;
      a->head_done = true;
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Answer*>(user);
  const size_t n = size * count;
  if (!a->head_done) {
    curl_easy_getinfo(a->easy, CURLINFO_RESPONSE_CODE, &a->status);
    a->head_done = true;
  }
  if (a->success()) {
    a->body.append(data, n);
  } else if (a->error_body.size() < kErrorBodyKeep) {
    a->error_body.append(data, std::min(n, kErrorBodyKeep - a->error_body.size()));
  }
  return n;
}

void set_request(CURL* curl, const std::string& url, const std::string& body, const net::HeaderList& headers,
                 char* errbuf, Answer& answer) {
  curl_easy_reset(curl);
  net::set_common_options(curl, net::ProxyRule::none());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::string error_body_excerpt(const std::string& body, const std::string& content_type) {
  std::string charset;
  const std::string ct = ascii_lower(content_type);
  if (auto at = ct.find("charset="); at != std::string::npos) {
    charset = ct.substr(at + 8);
    if (auto end = charset.find_first_of("; \t"); end != std::string::npos) charset.resize(end);
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
      charset = charset.substr(1, charset.size() - 2);
  }
  const bool latin1 = charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252" ||
                      charset == "us-ascii" || charset == "ascii";
  const std::string text = latin1 ? latin1_to_utf8(body) : to_valid_utf8(body);
  // Cut after 300 scalar values: count the bytes that start a character.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == 300) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

ChatClient::ChatClient(std::uint16_t port, const std::string& api_key)
    : port_(port),
      url_(fmt::format("http://127.0.0.1:{}/v1/chat/completions", port)),
      authorization_(net::bearer_authorization(api_key)),
      handle_(std::make_shared<Handle>()) {
  if (!handle_->curl.easy || !handle_->curl.multi) throw Error("the HTTP client could not be created");
}

asio::awaitable<RoundResult> ChatClient::exchange(std::string body, EventChannel& events) {
  CURL* curl = handle_->curl.easy.get();
  net::HeaderList headers;
  headers.append("Content-Type: application/json");
  headers.append("Expect:");  // no 100-continue wait for large conversations
  if (!authorization_.empty()) headers.append(authorization_);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Answer answer;
  RoundResult result;
  CompletionStream stream;
  CURLcode rc = CURLE_OK;
  // A new connection takes the one opened ahead of time, if it is still fit, and saves connecting on the
  // way to the first token. Should the server have closed that one meanwhile, nothing has arrived: the
  // request goes once more, on a connection made as usual.
  bool asked_for_connection = false;
  int shortage = 0;  // the want of descriptors behind a failed connection, as the lender saw it
  for (bool may_lend = true;; may_lend = false) {
    answer = Answer{};
    answer.easy = curl;
    set_request(curl, url_, body, headers, errbuf, answer);
    net::WarmSocketLender lender(curl, port_, may_lend);
    // Taken out of the multi handle before the options' buffers above go.
    net::AsyncTransfer transfer(co_await asio::this_coro::executor, handle_->curl.multi, curl);
    while (!transfer.done()) {
      co_await transfer.step();
      if (answer.body.empty()) continue;
      const std::string piece = std::exchange(answer.body, {});
      for (auto& token : stream.feed(piece)) {
        const AgentEvent event = TokenEvent{std::move(token)};
        co_await send_event(events, event);
      }
    }
    rc = transfer.result();
    shortage = lender.shortage_behind(rc);
    asked_for_connection = asked_for_connection || lender.asked();
    if (!(lender.lent() && rc != CURLE_OK && !answer.head_done)) break;
  }
  // A server that made this exchange connect anew (it closes its connections) gets a connection opened
  // for the next round of this turn, or the next turn.
  if (asked_for_connection) net::open_warm_socket(port_);
  // The handle stays in the idle list after this frame: it keeps no pointer into it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, nullptr);

  if (rc == CURLE_OK && !answer.head_done) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.head_done = true;
  }
  if (!answer.head_done) {
    result.error = "model request failed: " + net::failure_text(rc, errbuf, shortage);
  } else if (!answer.success()) {
    // A body that could not be read counts as empty.
    const std::string text =
        rc == CURLE_OK ? error_body_excerpt(answer.error_body, answer.content_type()) : std::string();
    result.error = fmt::format("model returned HTTP {}: {}", answer.status, text);
  } else if (rc != CURLE_OK) {
    result.error = "stream error: " + net::failure_text(rc, errbuf);
  }
  result.answer = stream.answer();
  result.tool_calls = std::move(stream.tool_calls());
  result.timings = stream.timings();
  co_return result;
}

}  // namespace varno
