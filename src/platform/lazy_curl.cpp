/*
 * Defines libcurl's C functions under their own names and passes each call on to the real library,
 * which is opened at run time rather than when the program starts. A call first asks `curl()` for
 * the table of function pointers; the first request loads the library and fills the table, and
 * later ones reuse the result. Without a table the wrappers return an error value or do nothing.
 * The option setters also go through `forward_option`, because a variadic call cannot be passed on
 * as it stands.
 */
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
  // The pointer type stays variadic like the real function; calling it through a type with fixed
  // parameters would be undefined behaviour.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  CURLMcode (*multi_cleanup)(CURLM*);
};

// `F` comes from the field being filled, so the field's declaration alone decides the signature;
// `dlsym` checks only that the name exists.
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
  // Stays null until the whole table is filled, so no caller sees a partly filled one.
  static const Curl* loaded = nullptr;
  // A failed load also counts as done: it is not tried again, its message appears once, and later
  // calls get nullptr. Threads arriving during the load wait for it.
  std::call_once(once, [] {
    // RTLD_NOW makes unresolved symbols fail here instead of in a later call. The handle is never
    // closed on success, so the pointers stay valid.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "cannot load libcurl: %s\n", ::dlerror());
      return;
    }
    Curl& f = functions;
    // The chain stops at the first missing name, and one missing function makes the whole library
    // count as not loaded.
    if (find(library, "curl_global_init", f.global_init) && find(library, "curl_easy_init", f.easy_init) &&
        find(library, "curl_easy_setopt", f.easy_setopt) &&
        find(library, "curl_easy_perform", f.easy_perform) &&
        find(library, "curl_easy_getinfo", f.easy_getinfo) &&
        find(library, "curl_easy_reset", f.easy_reset) &&
        find(library, "curl_easy_cleanup", f.easy_cleanup) &&
        find(library, "curl_easy_strerror", f.easy_strerror) &&
        find(library, "curl_slist_append", f.slist_append) &&
        find(library, "curl_slist_free_all", f.slist_free_all) &&
        find(library, "curl_multi_init", f.multi_init) &&
        find(library, "curl_multi_setopt", f.multi_setopt) &&
        find(library, "curl_multi_add_handle", f.multi_add_handle) &&
        find(library, "curl_multi_remove_handle", f.multi_remove_handle) &&
        find(library, "curl_multi_socket_action", f.multi_socket_action) &&
        find(library, "curl_multi_info_read", f.multi_info_read) &&
        find(library, "curl_multi_strerror", f.multi_strerror) &&
        find(library, "curl_multi_cleanup", f.multi_cleanup)) {
      loaded = &functions;
    } else {
      std::fprintf(stderr, "cannot load libcurl: a function is missing\n");
    }
  });
  return loaded;
}

// Calls a variadic option setter with the one argument of `option`, whose number tells its type.
template <class Result, class Handle, class Option>
Result forward_option(Result (*set)(Handle, Option, ...), Handle handle, Option option, va_list args) {
  // The type bases ascend in steps of 10000, so the tests must keep this order. CURLOPT_TIMEOUT
  // (13) is read as a long, CURLOPT_URL (10002) as a pointer, CURLOPT_WRITEFUNCTION (20011) as a
  // function pointer. Multi options use the same bases. The caller must pass exactly that type,
  // for instance a long and not an int.
  if (option < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(args, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return set(handle, option, va_arg(args, void*));
  if (option < CURLOPTTYPE_OFF_T) {
    using Function = void (*)();
    return set(handle, option, va_arg(args, Function));
  }
  if (option < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(args, curl_off_t));
  return set(handle, option, va_arg(args, void*));
}

}  // namespace

// Loads ahead of the first real call; a failure is not returned here but shows in the results of
// later calls.
void load_curl() {
  curl();
}

}  // namespace varno::platform

using varno::platform::curl;
using varno::platform::forward_option;

extern "C" {

CURLcode curl_global_init(long flags) {
  return curl() != nullptr ? curl()->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  return curl() != nullptr ? curl()->easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  // Tested before `va_start`, so this early return leaves no argument list open.
  if (curl() == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode rc = forward_option(curl()->easy_setopt, handle, option, args);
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

// On nullptr the list passed in is not freed and still belongs to the caller.
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl() != nullptr ? curl()->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl() != nullptr) curl()->slist_free_all(list);
}

CURLM* curl_multi_init() {
  return curl() != nullptr ? curl()->multi_init() : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  // CURLMcode has no code for a failed initialisation, so a bad handle is reported;
  // `curl_multi_init` gave nullptr in this case anyway.
  if (curl() == nullptr) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  const CURLMcode rc = forward_option(curl()->multi_setopt, multi, option, args);
  va_end(args);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return curl() != nullptr ? curl()->multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return curl() != nullptr ? curl()->multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

// Without the library `running` is left unwritten, so check the result before reading it.
CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t fd, int events, int* running) {
  return curl() != nullptr ? curl()->multi_socket_action(multi, fd, events, running) : CURLM_BAD_HANDLE;
}

// Without the library `left` is not written; the nullptr ends a caller's reading loop as an empty
// queue would.
CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return curl() != nullptr ? curl()->multi_info_read(multi, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  return curl() != nullptr ? curl()->multi_strerror(code) : "libcurl could not be loaded";
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return curl() != nullptr ? curl()->multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

}  // extern "C"
