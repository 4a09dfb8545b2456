// libcurl's handles as owned values: the easy handle of transfers and the list of request header lines,
// plus libcurl's one-time set-up, the header line of a bearer key and the text of a failed transfer. A
// handle belongs to one thread at a time; `init_curl` is safe from any thread.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace varno::net {

// curl_global_init, once per process; later calls give the first call's result.
CURLcode init_curl();

// An easy handle, cleaned up when it goes. Empty when libcurl could not make one (its owner then fails
// with its own text). It keeps its connection cache across transfers, so a handle used again reuses an
// open connection.
class EasyHandle {
 public:
  // Sets libcurl up first (init_curl).
  EasyHandle();
  ~EasyHandle();
  EasyHandle(EasyHandle&& other) noexcept;
  EasyHandle& operator=(EasyHandle&& other) noexcept;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  explicit operator bool() const { return curl_ != nullptr; }
  CURL* get() const { return curl_; }

  // Every option back to its default (curl_easy_reset); open connections and caches stay.
  void reset();

 private:
  CURL* curl_;
};

// Request header lines for CURLOPT_HTTPHEADER, freed when the list goes. Keep it alive until the
// transfer has ended.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList();
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // Adds one line ("Name: value"; "Name:" removes a header curl would send). False when libcurl could
  // not (out of memory); the list is then unchanged.
  bool append(const std::string& line);
  curl_slist* get() const { return list_; }
  bool empty() const { return list_ == nullptr; }

 private:
  curl_slist* list_ = nullptr;
};

// The request header line that hands a server `key` ("Authorization: Bearer <key>"); empty for an empty
// key, which sends none.
std::string bearer_authorization(std::string_view key);

// The text of a failed transfer: what libcurl wrote into the handle's error buffer, else the code's text.
std::string failure_text(CURLcode code, const char* error_buffer);

}  // namespace varno::net
