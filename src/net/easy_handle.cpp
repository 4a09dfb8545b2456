#include "net/easy_handle.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/os_error.h"

namespace varno::net {

CURLcode init_curl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

EasyHandle::EasyHandle() : curl_(init_curl() == CURLE_OK ? curl_easy_init() : nullptr) {}

EasyHandle::~EasyHandle() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

EasyHandle::EasyHandle(EasyHandle&& other) noexcept : curl_(std::exchange(other.curl_, nullptr)) {}

EasyHandle& EasyHandle::operator=(EasyHandle&& other) noexcept {
  if (this != &other) {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    curl_ = std::exchange(other.curl_, nullptr);
  }
  return *this;
}

void EasyHandle::reset() {
  if (curl_ != nullptr) curl_easy_reset(curl_);
}

HeaderList::~HeaderList() {
  curl_slist_free_all(list_);
}

bool HeaderList::append(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_, line.c_str());
  if (grown == nullptr) return false;
  list_ = grown;
  return true;
}

std::string bearer_authorization(std::string_view key) {
  if (key.empty()) return {};
  std::string line = "Authorization: Bearer ";
  line += key;
  return line;
}

DescriptorWatch::DescriptorWatch(CURL* curl) {
  watch(curl);
}

void DescriptorWatch::watch(CURL* curl) {
  socket_shortage_ = 0;
  resolver_shortage_ = 0;
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &DescriptorWatch::on_open);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(curl, CURLOPT_RESOLVER_START_FUNCTION, &DescriptorWatch::on_resolver_start);
  curl_easy_setopt(curl, CURLOPT_RESOLVER_START_DATA, this);
}

curl_socket_t open_transfer_socket(const curl_sockaddr& address, int& shortage) {
  const curl_socket_t fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (const int err = errno; fd == CURL_SOCKET_BAD && platform::is_descriptor_shortage(err)) shortage = err;
  return fd;
}

curl_socket_t DescriptorWatch::on_open(void* self, curlsocktype, struct curl_sockaddr* address) {
  return open_transfer_socket(*address, static_cast<DescriptorWatch*>(self)->socket_shortage_);
}

int DescriptorWatch::on_resolver_start(void*, void*, void* self) {
  // The threaded resolver's first step is a socket pair; one that cannot be made now cannot be made by
  // it a moment later either (unless another thread frees a descriptor in between).
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    ::close(pair[0]);
    ::close(pair[1]);
  } else if (const int err = errno; platform::is_descriptor_shortage(err)) {
    static_cast<DescriptorWatch*>(self)->resolver_shortage_ = err;
  }
  return 0;  // the resolution goes on as it would without the watch
}

int DescriptorWatch::shortage_behind(CURLcode code) const {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return socket_shortage_;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return resolver_shortage_;
    default:
      return 0;
  }
}

std::string failure_text(CURLcode code, const char* error_buffer) {
  if (error_buffer != nullptr && error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

std::string failure_text(CURLcode code, const char* error_buffer, int shortage) {
  if (shortage != 0) {
    const char* step = code == CURLE_COULDNT_CONNECT ? "opening a connection" : "resolving the host name";
    return std::string(step) + " failed: " + platform::system_text(shortage);
  }
  return failure_text(code, error_buffer);
}

std::string failure_text(CURLcode code, const char* error_buffer, const DescriptorWatch& descriptors) {
  return failure_text(code, error_buffer, descriptors.shortage_behind(code));
}

}  // namespace varno::net
