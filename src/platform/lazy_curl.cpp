#include "platform/lazy_curl.h"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace varno::platform {
namespace {

// The library's own functions. The two with a variable argument are called with the one argument that
// every option or item of theirs takes.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <class F>
bool find(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

// The loaded library, or nullptr when it cannot be loaded (every call then fails as libcurl's own would
// when it cannot initialise).
const Curl* curl() {
  static std::once_flag once;
  static Curl functions;
  static const Curl* loaded = nullptr;
  std::call_once(once, [] {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "cannot load libcurl: %s\n", ::dlerror());
      return;
    }
    Curl& f = functions;
    if (find(library, "curl_global_init", f.global_init) && find(library, "curl_easy_init", f.easy_init) &&
        find(library, "curl_easy_setopt", f.easy_setopt) &&
        find(library, "curl_easy_perform", f.easy_perform) &&
        find(library, "curl_easy_getinfo", f.easy_getinfo) &&
        find(library, "curl_easy_reset", f.easy_reset) &&
        find(library, "curl_easy_cleanup", f.easy_cleanup) &&
        find(library, "curl_easy_strerror", f.easy_strerror) &&
        find(library, "curl_slist_append", f.slist_append) &&
        find(library, "curl_slist_free_all", f.slist_free_all)) {
      loaded = &functions;
    } else {
      std::fprintf(stderr, "cannot load libcurl: a function is missing\n");
    }
  });
  return loaded;
}

}  // namespace

void load_curl() {
  curl();
}

}  // namespace varno::platform

using varno::platform::curl;

extern "C" {

CURLcode curl_global_init(long flags) {
  return curl() != nullptr ? curl()->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  return curl() != nullptr ? curl()->easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (curl() == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  // The option's number tells the type of its one argument.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = curl()->easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = curl()->easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Function = void (*)();
    rc = curl()->easy_setopt(handle, option, va_arg(args, Function));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = curl()->easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = curl()->easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
  return curl() != nullptr ? curl()->easy_perform(handle) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (curl() == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // every item is read through a pointer
  va_end(args);
  return curl()->easy_getinfo(handle, info, out);
}

void curl_easy_reset(CURL* handle) {
  if (curl() != nullptr) curl()->easy_reset(handle);
}

void curl_easy_cleanup(CURL* handle) {
  if (curl() != nullptr) curl()->easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  return curl() != nullptr ? curl()->easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl() != nullptr ? curl()->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl() != nullptr) curl()->slist_free_all(list);
}

}  // extern "C"
