#include "net/easy_handle.h"

#include <mutex>
#include <utility>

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

std::string failure_text(CURLcode code, const char* error_buffer) {
  if (error_buffer != nullptr && error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

}  // namespace varno::net
