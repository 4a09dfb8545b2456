#include "agent/chat_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/easy_handle.h"
#include "net/header_line.h"
#include "net/transfer_options.h"

namespace varno {

namespace asio = boost::asio;

namespace {

// Idle libcurl handles of ended turns. A handle keeps its connection cache, so the next turn's first
// exchange reuses the open connection to the inference server instead of making a new one.
class IdleHandles {
 public:
  net::EasyHandle take() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        net::EasyHandle easy = std::move(idle_.back());
        idle_.pop_back();
        return easy;
      }
    }
    return net::EasyHandle();
  }
  // A handle beyond the kept few is cleaned up here, outside the lock.
  void give_back(net::EasyHandle easy) {
    MutexLock lock(mu_);
    if (idle_.size() < kKeep) idle_.push_back(std::move(easy));
  }

 private:
  static constexpr std::size_t kKeep = 4;
  Mutex mu_;
  // State below is protected by `mu_`.
  std::vector<net::EasyHandle> idle_ VARNO_GUARDED_BY(mu_);
};

IdleHandles& idle_handles() {
  static auto* handles = new IdleHandles;  // never destroyed: transfers may end after main returns
  return *handles;
}

// The threads that run transfers. A thread whose transfer ended waits a while for the next one, so an
// exchange normally starts on a waiting thread instead of a new one; there is always a thread for
// every transfer at once (a new one when none waits).
class TransferThreads {
 public:
  void run(std::function<void()> job) {
    MutexLock lock(mu_);
    if (waiting_ > jobs_.size()) {
      jobs_.push_back(std::move(job));
      lock.unlock();
      ready_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this, first = std::move(job)]() mutable { serve(std::move(first)); }).detach();
  }

 private:
  void serve(std::function<void()> job) {
    for (;;) {
      job();
      job = nullptr;
      MutexLock lock(mu_);
      ++waiting_;
      const bool got =
          lock.wait_for(ready_, kIdleWait, [this]() VARNO_REQUIRES(mu_) { return !jobs_.empty(); });
      --waiting_;
      if (!got) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  static constexpr std::chrono::seconds kIdleWait{60};
  Mutex mu_;
  std::condition_variable ready_;
  // State below is protected by `mu_`.
  std::size_t waiting_ VARNO_GUARDED_BY(mu_) = 0;
  std::deque<std::function<void()>> jobs_ VARNO_GUARDED_BY(mu_);
};

TransferThreads& transfer_threads() {
  static auto* threads = new TransferThreads;  // never destroyed: its threads outlive static teardown
  return *threads;
}

}  // namespace

struct ChatClient::Handle {
  net::EasyHandle easy;
  ~Handle() {
    if (easy) idle_handles().give_back(std::move(easy));
  }
};

namespace {

// What the transfer thread hands the coroutine: body chunks of a 2xx answer, then one final piece.
struct Piece {
  bool last = false;
  std::string data;
  std::optional<std::string> error;
};
using PieceChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Piece)>;

constexpr std::size_t kErrorBodyKeep = 64 * 1024;

struct Transfer {
  std::shared_ptr<ChatClient::Handle> handle;
  std::string url;
  std::string body;
  PieceChannel pieces;
  long status = 0;
  bool head_done = false;
  bool receiver_gone = false;
  std::string content_type;
  std::string error_body;

  Transfer(const asio::any_io_executor& ex, std::shared_ptr<ChatClient::Handle> h, std::string u,
           std::string b)
      : handle(std::move(h)), url(std::move(u)), body(std::move(b)), pieces(ex, 8) {}

  bool success() const { return status >= 200 && status <= 299; }

  // Holds the transfer thread while the coroutine has not taken the earlier pieces. A plain
  // `try_send` with a short pause: no completion handler has to run for the thread to go on.
  bool hand_over(const Piece& piece) {
    for (;;) {
      if (!pieces.is_open()) {
        receiver_gone = true;
        return false;
      }
      if (pieces.try_send(boost::system::error_code{}, Piece(piece))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const net::HeaderLine line = net::split_header_line(std::string_view(data, size * count));
  if (line.kind == net::HeaderLine::Kind::status) {
    t->content_type.clear();
  } else if (line.kind == net::HeaderLine::Kind::end) {
    long code = 0;
    curl_easy_getinfo(t->handle->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // an interim 1xx head is followed by the real one
      t->status = code;
      t->head_done = true;
    }
  } else if (line.is_field("content-type")) {
    t->content_type = std::string(trim(line.value));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->head_done) {
    curl_easy_getinfo(t->handle->easy.get(), CURLINFO_RESPONSE_CODE, &t->status);
    t->head_done = true;
  }
  if (t->success()) {
    if (!t->hand_over(Piece{false, std::string(data, n), std::nullopt})) return 0;
  } else if (t->error_body.size() < kErrorBodyKeep) {
    t->error_body.append(data, std::min(n, kErrorBodyKeep - t->error_body.size()));
  }
  return n;
}

void run_transfer(std::shared_ptr<Transfer> t) {
  t->handle->easy.reset();
  CURL* curl = t->handle->easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  net::HeaderList headers;
  headers.append("Content-Type: application/json");
  headers.append("Expect:");  // no 100-continue wait for large conversations
  net::set_common_options(curl, net::ProxyRule::none());
  curl_easy_setopt(curl, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, t->body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, t.get());
  const CURLcode rc = curl_easy_perform(curl);
  // The handle outlives this frame in the idle list: it keeps no pointer into it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (t->receiver_gone) return;

  Piece last{true, {}, std::nullopt};
  if (rc == CURLE_OK && !t->head_done) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t->status);
    t->head_done = true;
  }
  if (!t->head_done) {
    last.error = "model request failed: " + net::failure_text(rc, errbuf);
  } else if (!t->success()) {
    // A body that could not be read counts as empty.
    const std::string body =
        rc == CURLE_OK ? error_body_excerpt(t->error_body, t->content_type) : std::string();
    last.error = fmt::format("model returned HTTP {}: {}", t->status, body);
  } else if (rc != CURLE_OK) {
    last.error = "stream error: " + net::failure_text(rc, errbuf);
  }
  t->hand_over(std::move(last));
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

ChatClient::ChatClient(std::uint16_t port)
    : url_(fmt::format("http://127.0.0.1:{}/v1/chat/completions", port)),
      handle_(std::make_shared<Handle>()) {
  handle_->easy = idle_handles().take();
  if (!handle_->easy) throw Error("the HTTP client could not be created");
}

asio::awaitable<RoundResult> ChatClient::exchange(std::string body, EventChannel& events) {
  auto transfer =
      std::make_shared<Transfer>(co_await asio::this_coro::executor, handle_, url_, std::move(body));
  transfer_threads().run([transfer] { run_transfer(transfer); });

  RoundResult result;
  CompletionStream stream;
  for (;;) {
    auto [ec, piece] = co_await transfer->pieces.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      result.error = "stream error: the transfer ended without a result";
      break;
    }
    if (piece.last) {
      result.error = std::move(piece.error);
      break;
    }
    for (auto& token : stream.feed(piece.data)) {
      const AgentEvent event = TokenEvent{std::move(token)};
      co_await send_event(events, event);
    }
  }
  result.answer = stream.answer();
  result.tool_calls = std::move(stream.tool_calls());
  co_return result;
}

}  // namespace varno
