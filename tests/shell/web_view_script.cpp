/*
 * Turns WebKit's callback-style script call into a plain function that returns the answer, by
 * running the default main context until the callback has come. value_of goes through run_js,
 * which waits in pump_until; GTK and WebKit events are dispatched meanwhile, so the state of the
 * view can change during a call.
 */
#include "web_view_script.h"

#include <gtest/gtest.h>

namespace varno::testing {

using nlohmann::json;

void pump_for(int ms) {
  const gint64 end = g_get_monotonic_time() + ms * 1000;
  while (g_get_monotonic_time() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
}

json run_js(WebKitWebView* view, const std::string& body) {
  struct Call {
    bool done = false;
    json result;
  } call;
  // The body becomes the inside of an async arrow function, so it may use await and needs its own
  // return to give a value.
  const std::string wrapped = "try { return { value: await (async () => { " + body +
                              " })() }; } catch (e) { return { error: String(e && e.message || e) }; }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Call*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          c->result = json{{"error", std::string("script failed: ") + error->message}};
          g_error_free(error);
        } else {
          char* text = jsc_value_to_json(value, 0);
          c->result = json::parse(text ? text : "null");
          g_free(text);
          g_object_unref(value);
        }
        c->done = true;
      },
      &call);
  EXPECT_TRUE(pump_until([&] { return call.done; })) << "the page did not answer: " << body;
  return call.result;
}

json value_of(WebKitWebView* view, const std::string& body) {
  json r = run_js(view, body);
  EXPECT_FALSE(r.contains("error")) << r.dump() << " from " << body;
  // A body that returns nothing gives {}, as JSON drops undefined members; the result is then
  // null.
  return r.contains("value") ? r["value"] : json();
}

bool wait_loaded(WebKitWebView* view) {
  return pump_until(
      [&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr; });
}

}  // namespace varno::testing
