// libcurl's handles as owned values: the easy handle of transfers and the list of request header lines,
// plus libcurl's one-time set-up, the header line of a bearer key, the watch on a transfer's descriptors
// and the text of a failed transfer. A handle (and its watch) belongs to one thread at a time;
// `init_curl` is safe from any thread.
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

// Whether a transfer was refused a descriptor. libcurl keeps no errno when the system refuses it one: a
// socket it cannot make is a failed connection ("Couldn't connect to server"), a name resolution that
// cannot get its descriptor pair is "getaddrinfo() thread failed to start", and CURLINFO_OS_ERRNO stays 0.
// The watch makes the transfer's sockets itself (as libcurl would) and, before each name resolution,
// tries the pair the resolver is about to make; it keeps the errno of a refusal for want of descriptors
// (EMFILE, ENFILE). It sets the open-socket and resolver-start callbacks of `curl`, which stay set until
// curl_easy_reset (set the watch again after one); it must outlive the transfers it watches.
class DescriptorWatch {
 public:
  DescriptorWatch() = default;  // set it with `watch`
  explicit DescriptorWatch(CURL* curl);
  DescriptorWatch(const DescriptorWatch&) = delete;
  DescriptorWatch& operator=(const DescriptorWatch&) = delete;

  // Sets the callbacks on `curl` again (after a curl_easy_reset) and forgets what was seen.
  void watch(CURL* curl);
  // EMFILE or ENFILE when the transfer failed with `code` for want of descriptors (a connection that
  // failed after its socket was refused, a resolution that failed after its pair was), 0 otherwise.
  int shortage_behind(CURLcode code) const;

 private:
  static curl_socket_t on_open(void* self, curlsocktype purpose, struct curl_sockaddr* address);
  static int on_resolver_start(void* resolver, void* reserved, void* self);

  int socket_shortage_ = 0;
  int resolver_shortage_ = 0;
};

// Makes the socket libcurl asks for through an open-socket callback, as it would itself; `shortage` takes
// the errno of a refusal for want of descriptors (EMFILE, ENFILE). For DescriptorWatch and the callbacks
// that lend libcurl a socket of their own.
curl_socket_t open_transfer_socket(const curl_sockaddr& address, int& shortage);

// The text of a failed transfer: what libcurl wrote into the handle's error buffer, else the code's text.
std::string failure_text(CURLcode code, const char* error_buffer);
// The same for a transfer that failed with `code` for want of descriptors when `shortage` (its errno, as
// a DescriptorWatch or a WarmSocketLender tells it) is not 0, which then says so: "opening a connection
// failed: Too many open files", "resolving the host name failed: Too many open files".
std::string failure_text(CURLcode code, const char* error_buffer, int shortage);
// The same for a transfer that `descriptors` watched.
std::string failure_text(CURLcode code, const char* error_buffer, const DescriptorWatch& descriptors);

}  // namespace varno::net
