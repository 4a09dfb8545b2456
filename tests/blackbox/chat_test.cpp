// The chat session routes through the real program on a temporary $HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/test_client.h"
#include "support/varno_process.h"

namespace varno::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the chat session routes over HTTP and checks the answers as a client sees them, down to
// the exact JSON text where key order matters. One server process serves both tests, so sessions
// made by one are still there for the next; the lifecycle test expects an empty list and therefore
// has to run first. Requests mostly go through one sender, and two helpers unwrap the success or
// the error envelope. Uploaded files are also looked up on disk, in the session's workspace
// folder.
const std::string kBase = VarnoProcess::base_url();

class ChatApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new VarnoProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Labels a body as JSON whenever there is one, so a test of another content type has to call
  // curl_request itself.
  static CurlResult send(std::string_view method, const std::string& path, const std::string& body = {}) {
    std::vector<std::string> headers;
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return curl_request(method, kBase + path, headers, body);
  }
  // The `data` of a success envelope.
  static json ok(const CurlResult& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    EXPECT_EQ(v.at("ok"), true) << r.body;
    EXPECT_EQ(v.at("error"), nullptr) << r.body;
    return v.at("data");
  }
  // Fits errors that come as status 500 with an envelope. Refusals with 413, 415 or 422 are
  // compared by status alone and do not pass through here.
  static std::string failed(const CurlResult& r) {
    EXPECT_EQ(r.status, 500) << r.body;
    auto v = json::parse(r.body);
    EXPECT_EQ(v.at("ok"), false);
    return v.at("error").get<std::string>();
  }
  // Builds the content from one repeated base64 character, without padding. Four characters decode
  // to three bytes, so a count divisible by 4 gives count / 4 * 3 bytes.
  static std::string attach_body(const std::string& name, std::size_t base64_chars, char fill = 'A') {
    return json{{"name", name}, {"contentBase64", std::string(base64_chars, fill)}}.dump();
  }

  static inline VarnoProcess* server_ = nullptr;
};

TEST_F(ChatApi, SessionLifecycle) {
  EXPECT_EQ(ok(send("GET", "/api/chat/sessions")), json::array());

  auto created = send("POST", "/api/chat/sessions", R"({"title":"First","modelId":"m1","temperature":0.7})");
  ASSERT_EQ(created.status, 200) << created.body;
  // Declared key order, shortest float form.
  EXPECT_EQ(created.body.find(R"({"ok":true,"data":{"id":")"), 0u) << created.body;
  // Only title, modelId and temperature were sent; the other values are the defaults. The match
  // stops at createdAt, whose value changes from run to run, as does the id that ends the prefix
  // checked above.
  EXPECT_NE(created.body.find(
                R"("title":"First","modelId":"m1","systemPrompt":"","temperature":0.7,"topP":0.95,)"
                R"("maxTokens":2048,"workspace":null,"webEnabled":false,"autoApprove":false,"createdAt":")"),
            std::string::npos)
      << created.body;
  const std::string first = ok(created).at("id");
  auto second_session = ok(send("POST", "/api/chat/sessions", "{}"));
  EXPECT_EQ(second_session.at("title"), "New chat");
  const std::string second = second_session.at("id");

  // Messages: ordinals from 0; the session moves to the top of the list.
  for (int i = 0; i < 3; ++i) {
    auto m =
        ok(send("POST", "/api/chat/sessions/" + first + "/messages",
                json{{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}}.dump()));
    EXPECT_EQ(m.at("ordinal"), i);
    EXPECT_EQ(m.at("sessionId"), first);
  }
  // The second session was created later, yet the first one leads because its messages came later
  // still.
  auto list = ok(send("GET", "/api/chat/sessions"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), first);
  EXPECT_EQ(list[0].at("messageCount"), 3);
  EXPECT_EQ(list[1].at("messageCount"), 0);
  EXPECT_EQ(list[0].at("modelId"), "m1");

  auto detail = ok(send("GET", "/api/chat/sessions/" + first));
  ASSERT_EQ(detail.at("messages").size(), 3u);
  EXPECT_EQ(detail.at("messages")[2].at("content"), "m2");
  EXPECT_EQ(detail.at("messages")[1].at("role"), "assistant");

  // Rename and settings; the save moves the other session to the top.
  EXPECT_EQ(ok(send("POST", "/api/chat/sessions/" + first + "/rename", R"({"title":" Renamed "})")), true);
  EXPECT_EQ(
      ok(send("POST", "/api/chat/sessions/" + second + "/settings",
              R"({"systemPrompt":"be brief","temperature":0.2,"topP":1,"maxTokens":-1,"webEnabled":true})")),
      true);
  list = ok(send("GET", "/api/chat/sessions"));
  EXPECT_EQ(list[0].at("id"), second);
  EXPECT_EQ(list[1].at("title"), " Renamed ");
  detail = ok(send("GET", "/api/chat/sessions/" + second));
  EXPECT_EQ(detail.at("systemPrompt"), "be brief");
  EXPECT_EQ(detail.at("temperature"), 0.2);
  // The integer 1 sent above compares equal to 1.0, as the JSON library compares numbers by value.
  EXPECT_EQ(detail.at("topP"), 1.0);
  EXPECT_EQ(detail.at("maxTokens"), -1);
  EXPECT_EQ(detail.at("webEnabled"), true);

  // Errors and refusals.
  EXPECT_EQ(failed(send("GET", "/api/chat/sessions/nope")), "session not found");
  EXPECT_EQ(failed(send("POST", "/api/chat/sessions/nope/messages", R"({"role":"user","content":"x"})")),
            "chat session nope does not exist");
  // The systemPrompt alone is not enough for this route, which accepted the five settings together
  // above.
  EXPECT_EQ(send("POST", "/api/chat/sessions/" + first + "/settings", R"({"systemPrompt":"x"})").status, 422);
  EXPECT_EQ(curl_request("POST", kBase + "/api/chat/sessions", {"Content-Type: text/plain"}, "{}").status,
            415);

  // Deletion, twice.
  EXPECT_EQ(ok(send("DELETE", "/api/chat/sessions/" + first)), true);
  // Deleting a session that is already gone still answers true, so a client may repeat the
  // request.
  EXPECT_EQ(ok(send("DELETE", "/api/chat/sessions/" + first)), true);
  EXPECT_EQ(failed(send("GET", "/api/chat/sessions/" + first)), "session not found");
  EXPECT_EQ(ok(send("GET", "/api/chat/sessions")).size(), 1u);
}

TEST_F(ChatApi, AttachAndListWorkspace) {
  const std::string id = ok(send("POST", "/api/chat/sessions", "{}")).at("id");
  const std::string files = "/api/chat/sessions/" + id + "/files";
  const fs::path folder = server_->data_dir() / "workspace" / id;

  // The name is cut to its last component, with backslashes counted as separators too; the doubled
  // ones here are JSON escapes for single ones.
  auto r = send("POST", files, R"({"name":"C:\\Users\\me\\notes.txt","contentBase64":"aGVsbG8="})");
  EXPECT_EQ(r.body, R"({"ok":true,"data":{"bytes":5,"name":"notes.txt"},"error":null})");
  EXPECT_EQ(read_file(folder / "notes.txt"), "hello");
  EXPECT_EQ(ok(send("POST", files, R"({"name":"../../../../escape.txt","contentBase64":""})")).at("name"),
            "escape.txt");
  EXPECT_TRUE(fs::exists(folder / "escape.txt"));
  EXPECT_FALSE(fs::exists(server_->data_dir() / "escape.txt"));
  // Here the last component is "..", which cannot name a file, so the upload is refused rather
  // than cut.
  EXPECT_EQ(failed(send("POST", files, R"({"name":"docs/..","contentBase64":""})")), "invalid file name");
  // Seven characters: the "=" that would complete the second group of four is missing.
  EXPECT_EQ(failed(send("POST", files, R"({"name":"a","contentBase64":"aGVsbG8"})")),
            "invalid base64: Invalid padding");

  // A body far above the general limit reaches the handler: 26,214,405 decoded bytes are refused by size.
  EXPECT_EQ(failed(send("POST", files, attach_body("big.bin", 34'952'540))), "attached file exceeds 25 MB");
  // A file just under the limit ("AAAA" groups decode to zero bytes) is stored.
  EXPECT_EQ(ok(send("POST", files, attach_body("full.bin", 34'952'532))).at("bytes"), 26'214'399);
  // Beyond the route's own limit, the HTTP layer refuses; other chat routes keep the general limit.
  EXPECT_EQ(send("POST", files, attach_body("huge.bin", 40'000'000)).status, 413);
  // This text alone exceeds the general limit, though it is far smaller than the upload stored
  // above.
  EXPECT_EQ(send("POST", "/api/chat/sessions/" + id + "/messages",
                 json{{"role", "user"}, {"content", std::string(2'100'000, 'x')}}.dump())
                .status,
            413);

  auto listing = send("GET", "/api/chat/sessions/" + id + "/workspace");
  // Files come sorted by name, not in upload order, and the refused big.bin and huge.bin left no
  // entry. The size of full.bin is 34,952,532 / 4 * 3 = 26,214,399.
  EXPECT_EQ(listing.body,
            R"({"ok":true,"data":{"auto":true,"files":[{"bytes":0,"isDir":false,"name":"escape.txt"},)"
            R"({"bytes":26214399,"isDir":false,"name":"full.bin"},)"
            R"({"bytes":5,"isDir":false,"name":"notes.txt"}]},"error":null})");

  // A session with its own folder lists that folder.
  const fs::path own = server_->home() / "own";
  const std::string mine =
      ok(send("POST", "/api/chat/sessions", json{{"workspace", own.string()}}.dump())).at("id");
  // The test does not create the folder itself, so the server has to.
  ok(send("POST", "/api/chat/sessions/" + mine + "/files", R"({"name":"x.txt","contentBase64":"eA=="})"));
  EXPECT_EQ(read_file(own / "x.txt"), "x");
  EXPECT_EQ(ok(send("GET", "/api/chat/sessions/" + mine + "/workspace")),
            json::parse(R"({"auto":false,"files":[{"bytes":1,"isDir":false,"name":"x.txt"}]})"));
}

}  // namespace
}  // namespace varno::testing
