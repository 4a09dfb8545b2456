// The chat page of the real interface in the window's own engine (a WebKit web view under the private X
// server), against the real program and the stand-in inference server: the chat fills the page region
// in every state (a turn streaming, after a settings change, a long chat), its message list alone
// scrolls and the composer stays at the bottom.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/standin_env.h"
#include "shell/desktop_shell.h"
#include "shell/interface_assets.h"
#include "shell/shell_context.h"
#include "support/gguf_writer.h"
#include "support/temp_home.h"
#include "support/test_client.h"
#include "support/varno_process.h"
#include "web_view_script.h"

namespace varno::testing {
namespace {

using namespace varno::shell;
using nlohmann::json;

const std::string kBase = VarnoProcess::base_url();

json call(const std::string& method, const std::string& path, const std::string& body = {}) {
  const auto r = curl_request(method, kBase + path, {"Content-Type: application/json"}, body);
  EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
  return json::parse(r.body, nullptr, false);
}

// Waits in the page (up to 20 s) until `condition`, an expression, holds; false when it never does.
bool page_waits_for(WebKitWebView* view, const std::string& condition) {
  return value_of(view, "for (let i = 0; i < 400; i++) { if (" + condition +
                            ") return true; await new Promise(r => setTimeout(r, 50)); } return false;") ==
         true;
}

// The page's measures once the next frames are drawn: the page region, the chat, its message list and
// its composer.
json chat_layout(WebKitWebView* view) {
  return value_of(view, R"(
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    const content = document.querySelector('.content');
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const list = document.querySelector('.chatscroll');
    return {
      region: content.clientHeight,
      regionScrolls: content.scrollHeight > content.clientHeight || content.scrollTop > 0,
      chat: box('.chat').height,
      main: box('.chatmain').height,
      composerGap: Math.round(box('.content').bottom - box('.composer').bottom),
      listScrolls: list.scrollHeight > list.clientHeight,
    };)");
}

// The chat fills the region, which does not scroll, and the composer ends at the region's bottom.
void expect_filled(const json& m, const std::string& state) {
  SCOPED_TRACE(state + ": " + m.dump());
  EXPECT_GT(m["region"].get<double>(), 600);
  EXPECT_EQ(m["chat"].get<double>(), m["region"].get<double>());
  EXPECT_EQ(m["main"].get<double>(), m["region"].get<double>());
  EXPECT_EQ(m["regionScrolls"], false);
  EXPECT_EQ(m["composerGap"], 0);
}

// Sets a field of the page as typing would (the interface's fields are controlled by their state).
const char* const kSetField = R"(
    const setField = (el, value) => {
      Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    };)";

class ChatLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    // A turn that streams for a few seconds, one piece every 150 ms.
    json steps = json::array();
    for (int i = 0; i < 30; ++i)
      steps.push_back({{"content", "word" + std::to_string(i) + " "}, {"sleep_ms", 150}});
    write_file(dir_.path() / "script.json", json::array({steps}).dump());
    const auto model = write_tools_model(dir_.path());
    program_ = std::make_unique<VarnoProcess>(std::vector<std::string>{
        "DISPLAY=", "VARNO_TEST_HEALTH_TIMINGS=100,100,100,200,2,1000",
        "VARNO_LLAMA_SERVER=" + standin_program().string(), "STANDIN_HEALTHY_AFTER_MS=0",
        "STANDIN_CHAT_SCRIPT=" + (dir_.path() / "script.json").string()});
    call("POST", "/api/runtime/start",
         json{{"modelPath", model.string()},
              {"modelId", "org/model"},
              {"quantLabel", "Q4_K_M"},
              {"nGpuLayers", 0},
              {"contextLength", 4096}}
             .dump());
    ASSERT_TRUE(pump_until([] {
      return json::parse(curl_request("GET", kBase + "/api/runtime/status").body)["data"]["kind"] ==
             "running";
    }));

    shell_ = std::make_unique<DesktopShell>(build_shell_context(embedded_interface_assets()),
                                            dir_.path() / "webview");
    shell_->create_windows();
    view_ = shell_->web_view("main");
    ASSERT_NE(view_, nullptr);
    ASSERT_TRUE(wait_loaded(view_));
    value_of(view_, "localStorage.setItem('varno_onboarded', '1'); return true");
    webkit_web_view_load_uri(view_, "varno://app/index.html");
    ASSERT_TRUE(wait_loaded(view_));
    ASSERT_TRUE(page_waits_for(view_, "document.querySelector('.navitem[title=\"Chat\"]')"));
    value_of(view_, "document.querySelector('.navitem[title=\"Chat\"]').click(); return true");
    ASSERT_TRUE(page_waits_for(view_, "document.querySelector('.chat .toolbar')"));  // the model is running
  }
  void TearDown() override {
    shell_.reset();
    pump_for(50);
    if (program_) stop_runtime();
  }

  TempDir dir_;
  std::unique_ptr<VarnoProcess> program_;
  std::unique_ptr<DesktopShell> shell_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(ChatLayout, TheChatFillsThePageRegionInEveryState) {
  expect_filled(chat_layout(view_), "opened");

  // A turn streaming.
  value_of(view_, std::string(kSetField) + R"(
    setField(document.querySelector('.cinput'), 'hello');
    await new Promise(r => setTimeout(r, 50));
    [...document.querySelectorAll('button')].find(b => b.textContent === 'Send ↵').click();
    return true;)");
  ASSERT_TRUE(page_waits_for(view_, "document.querySelector('.answer')?.textContent.includes('word3 ')"));
  expect_filled(chat_layout(view_), "streaming");
  ASSERT_TRUE(page_waits_for(view_, "document.querySelector('.answer')?.textContent.includes('word12 ')"));
  expect_filled(chat_layout(view_), "streaming, later");
  ASSERT_TRUE(page_waits_for(view_, "!document.querySelector('.cinput').disabled"));
  expect_filled(chat_layout(view_), "after the turn");

  // Settings changes: the workspace folder, a slider of the parameters panel.
  value_of(view_, std::string(kSetField) + R"(
    [...document.querySelectorAll('.toolchip')].find(b => b.textContent.includes('Attach folder')).click();
    await new Promise(r => setTimeout(r, 50));
    setField(document.querySelector('.wsinput'), '/srv/project');
    return true;)");
  ASSERT_TRUE(page_waits_for(view_, "document.querySelector('.chathead').textContent.includes('project')"));
  expect_filled(chat_layout(view_), "after a workspace change");
  value_of(view_, std::string(kSetField) + R"(
    document.querySelector('.sidetgl[title="Parameters panel"]').click();
    await new Promise(r => setTimeout(r, 50));
    setField(document.querySelector('input[aria-label="Temperature"]'), '1.3');
    return true;)");
  ASSERT_TRUE(page_waits_for(view_, "document.querySelector('.chatside').textContent.includes('1.3')"));
  expect_filled(chat_layout(view_), "after a parameters change");
}

TEST_F(ChatLayout, ALongChatScrollsItsMessageListAlone) {
  const std::string id = call("POST", "/api/chat/sessions", R"({"title":"Long chat"})")["data"]["id"];
  for (int i = 0; i < 60; ++i) {
    call("POST", "/api/chat/sessions/" + id + "/messages",
         json{{"role", i % 2 == 0 ? "user" : "assistant"},
              {"content", "Message " + std::to_string(i) + ": " + std::string(200, 'x')}}
             .dump());
  }
  // The list is read when the page opens: open it afresh.
  value_of(view_, R"(
    document.querySelector('.navitem[title="Dashboard"]').click();
    await new Promise(r => setTimeout(r, 100));
    document.querySelector('.navitem[title="Chat"]').click();
    return true;)");
  ASSERT_TRUE(page_waits_for(
      view_, "[...document.querySelectorAll('.sessitem')].some(s => s.textContent.includes('Long chat'))"));
  value_of(
      view_,
      "[...document.querySelectorAll('.sessitem')].find(s => s.textContent.includes('Long chat')).click(); "
      "return true");
  ASSERT_TRUE(page_waits_for(view_, "document.querySelectorAll('.msg').length === 60"));
  auto expect_list_scrolls = [&](const std::string& state) {
    const json m = chat_layout(view_);
    expect_filled(m, state);
    EXPECT_EQ(m["listScrolls"], true) << state << ": " << m.dump();
    // The head and the session list stay in view: the region itself never scrolled.
    const json head = value_of(view_, R"(
      const region = document.querySelector('.content').getBoundingClientRect();
      return [document.querySelector('.chathead').getBoundingClientRect().top - region.top,
              document.querySelector('.newchat').getBoundingClientRect().top > region.top];)");
    EXPECT_EQ(head, json({0, true})) << state;
  };
  expect_list_scrolls("60 messages");

  // A turn streams at the end of the long list.
  value_of(view_, std::string(kSetField) + R"(
    setField(document.querySelector('.cinput'), 'one more');
    await new Promise(r => setTimeout(r, 50));
    [...document.querySelectorAll('button')].find(b => b.textContent === 'Send ↵').click();
    return true;)");
  ASSERT_TRUE(
      page_waits_for(view_,
                     "document.querySelectorAll('.msg').length === 62 && "
                     "[...document.querySelectorAll('.answer')].pop().textContent.includes('word3 ')"));
  expect_list_scrolls("60 messages, a turn streaming");
  ASSERT_TRUE(page_waits_for(view_, "!document.querySelector('.cinput').disabled"));
  expect_list_scrolls("62 messages, after the turn");
}

}  // namespace
}  // namespace varno::testing
