// Test support for a real WebKit web view in the test process: running the main loop until a condition
// holds, and running script in the page with its result as JSON. Main thread only.
#pragma once

#include <glib.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>

namespace varno::testing {

// Runs the main loop until `done` holds, or a generous limit passes (then false).
template <class Pred>
bool pump_until(Pred done, int seconds = 30) {
  const gint64 end = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Runs the main loop for `ms` milliseconds.
void pump_for(int ms);

// Runs `body` as an async function in the page and gives its result as JSON, or {"error": message} when it
// throws (a rejected promise included).
nlohmann::json run_js(WebKitWebView* view, const std::string& body);

// The value `body` returns; a failure of the script fails the test.
nlohmann::json value_of(WebKitWebView* view, const std::string& body);

// Waits until the view has loaded a page.
bool wait_loaded(WebKitWebView* view);

}  // namespace varno::testing
