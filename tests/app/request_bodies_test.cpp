/*
 * Checks how a JSON request body is read into the endpoints' body types, or into a free-form JSON
 * value. Requests are built by hand and given straight to the readers, with no route, server or
 * Runtime between. The first test runs a table of bodies and compares only the status and text of
 * the rejection, if one is thrown; the second looks at the values that accepted bodies produce.
 * Texts are compared whole, line and column included, so editing a body, renaming a body type or
 * changing its number of members also changes the expected text.
 */
#include <gtest/gtest.h>

#include "agent/endpoints.h"
#include "api/body_reader.h"
#include "app/privacy_endpoints.h"
#include "chat/endpoints.h"
#include "download/endpoints.h"
#include "ollama/endpoints.h"
#include "runtime/endpoints.h"

namespace varno {
namespace {

// Goes with status 400 in the table: the text is not acceptable JSON, whatever type was asked for.
constexpr const char* kParse = "Failed to parse the request body as JSON: ";
// Goes with status 422 in the table: the JSON can be read but does not fit the target type.
constexpr const char* kData = "Failed to deserialize the JSON body into the target type: ";

// With std::nullopt the request carries no Content-Type header at all, which the table tests apart
// from a wrong one.
http::Request request(std::optional<std::string> content_type, std::string body) {
  http::Request r;
  r.method = "POST";
  if (content_type) r.headers.add("Content-Type", *content_type);
  r.body = std::move(body);
  return r;
}

using ReadFn = void (*)(const http::Request&);
// Drops the value, so a case sees only whether the read throws. Each instantiation has the same
// signature, which lets one table hold readers for different body types.
template <class T>
void read_as(const http::Request& r) {
  (void)read_json_body<T>(r);
}
// The untyped reader, as preferences use it. A repeated key is a 400 here, while a repeated
// declared member of a typed body is a 422.
void read_value(const http::Request& r) {
  (void)read_json_value_body(r);
}

// One row of the table. An accepted body has status 200 and an empty text, the values the loop
// starts from when nothing is thrown.
struct Case {
  const char* what;
  ReadFn read;
  std::optional<std::string> content_type;
  std::string body;
  unsigned status;  // 200: accepted
  std::string text;
};

// Gives valid, balanced JSON, so depth alone decides: 127 levels are accepted, and 128 are refused
// at column 128, the last opening bracket.
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Trailing spaces are legal JSON, so only the length changes. The object takes 16 bytes; a smaller
// size would cut it short. 2'097'152 is 2 MiB, the largest body accepted.
std::string padded(std::size_t size) {
  std::string body = R"({"enabled":true})";
  body.resize(size, ' ');
  return body;
}

// An object left open after 80 characters: each use adds the contextLength number, any further
// members and the closing brace. The expected columns count from there, so 4294967296 with its ten
// digits ends at column 90, and any edit here shifts them.
const std::string kRuntime =
    R"({"modelPath":"p","modelId":"m","quantLabel":"q","nGpuLayers":-1,"contextLength":)";

TEST(RequestBodies, StatusAndTextPerBody) {
  const std::string json = "application/json";
  const Case cases[] = {
      // Content type, checked before anything else.
      {"text/plain refused", read_as<ToggleReq>, "text/plain", R"({"enabled":true})", 415,
       std::string(http::kNotJsonContentType)},
      {"no content type refused", read_as<ToggleReq>, std::nullopt, R"({"enabled":true})", 415,
       std::string(http::kNotJsonContentType)},
      {"content type before size", read_as<ToggleReq>, "text/plain", padded(2'097'153), 415,
       std::string(http::kNotJsonContentType)},
      {"charset parameter", read_as<ToggleReq>, "application/json; charset=utf-8", R"({"enabled":true})", 200,
       ""},
      {"+json suffix", read_as<ToggleReq>, "application/vnd.x+json", R"({"enabled":true})", 200, ""},
      // Size.
      {"exactly the limit", read_as<ToggleReq>, json, padded(2'097'152), 200, ""},
      {"one byte over", read_as<ToggleReq>, json, padded(2'097'153), 413, std::string(http::kBodyTooLarge)},
      // Syntax faults.
      {"empty body", read_as<ToggleReq>, json, "", 400,
       std::string(kParse) + "EOF while parsing a value at line 1 column 0"},
      {"two objects", read_as<CreateSessionBody>, json, "{}{}", 400,
       std::string(kParse) + "trailing characters at line 1 column 3"},
      {"array form too long", read_as<ToggleReq>, json, "[true,false]", 400,
       std::string(kParse) + "trailing characters at line 1 column 7"},
      {"cut inside an object", read_as<ToggleReq>, json, R"({"enabled":true)", 400,
       std::string(kParse) + "EOF while parsing an object at line 1 column 15"},
      {"bad JSON inside a skipped value", read_as<ToggleReq>, json, R"({"x":[1,],"enabled":true})", 400,
       std::string(kParse) + "x: trailing comma at line 1 column 9"},
      {"preference 128 levels", read_value, json, nested(128), 400,
       std::string(kParse) + "recursion limit exceeded at line 1 column 128"},
      {"preference 127 levels", read_value, json, nested(127), 200, ""},
      {"preference repeated key", read_value, json, R"({"a":1,"a":1})", 400,
       std::string(kParse) + "duplicate field `a` at line 1 column 10"},
      {"preference scalar", read_value, json, R"("on")", 200, ""},
      // Data faults.
      {"duplicate", read_as<ToggleReq>, json, R"({"enabled":true,"enabled":false})", 422,
       std::string(kData) + "duplicate field `enabled` at line 1 column 25"},
      {"missing", read_as<ToggleReq>, json, "{}", 422,
       std::string(kData) + "missing field `enabled` at line 1 column 2"},
      {"null body", read_as<ToggleReq>, json, "null", 422,
       std::string(kData) + "invalid type: null, expected struct ToggleReq at line 1 column 4"},
      {"undeclared nested value skipped", read_as<ToggleReq>, json,
       R"({"x":[{"a":[1,{"b":null}]},"s",{"c":{}}],"enabled":false})", 200, ""},
      {"empty array for 9 members", read_as<CreateSessionBody>, json, "[]", 422,
       std::string(kData) +
           "invalid length 0, expected struct CreateSessionBody with 9 elements at line 1 column 2"},
      {"nine nulls", read_as<CreateSessionBody>, json, "[null,null,null,null,null,null,null,null,null]", 200,
       ""},
      {"one member", read_as<RenameBody>, json, "[]", 422,
       std::string(kData) + "invalid length 0, expected struct RenameBody with 1 element at line 1 column 2"},
      {"settings of four", read_as<SettingsBody>, json, R"(["s",0.5,0.9,100])", 422,
       std::string(kData) +
           "invalid length 4, expected struct SettingsBody with 8 elements at line 1 column 17"},
      {"append message of two", read_as<AppendMessageBody>, json, R"(["user","hi"])", 422,
       std::string(kData) +
           "invalid length 2, expected struct AppendMessageBody with 4 elements at line 1 column 13"},
      {"append message of three", read_as<AppendMessageBody>, json, R"(["user","hi",null])", 200, ""},
      {"adopt of two", read_as<OllamaAdoptReq>, json, R"(["llama3","latest"])", 200, ""},
      {"kvTypeBytes 256", read_as<RuntimeStartReq>, json, kRuntime + R"(4096,"kvTypeBytes":256})", 422,
       std::string(kData) + "kvTypeBytes: invalid value: integer `256`, expected u8 at line 1 column 102"},
      {"kvTypeBytes -1", read_as<RuntimeStartReq>, json, kRuntime + R"(4096,"kvTypeBytes":-1})", 422,
       std::string(kData) + "kvTypeBytes: invalid value: integer `-1`, expected u8 at line 1 column 101"},
      {"contextLength over u32", read_as<RuntimeStartReq>, json, kRuntime + "4294967296}", 422,
       std::string(kData) +
           "contextLength: invalid value: integer `4294967296`, expected u32 at line 1 column 90"},
      {"maxTokens with a fraction", read_as<CreateSessionBody>, json, R"({"maxTokens":1.5})", 422,
       std::string(kData) +
           "maxTokens: invalid type: floating point `1.5`, expected i64 at line 1 column 16"},
      {"messages missing", read_as<AgentBody>, json, R"({"systemPrompt":"x"})", 422,
       std::string(kData) + "missing field `messages` at line 1 column 20"},
      {"systemPrompt null", read_as<AgentBody>, json, R"({"messages":[],"systemPrompt":null})", 422,
       std::string(kData) + "systemPrompt: invalid type: null, expected a string at line 1 column 34"},
      {"turn without content", read_as<AgentBody>, json,
       R"({"messages":[{"role":"user","content":"a"},{"role":"x"}]})", 422,
       std::string(kData) + "messages[1]: missing field `content` at line 1 column 55"},
      {"turn in array form, wrong type", read_as<AgentBody>, json, R"({"messages":[["user",5]]})", 422,
       std::string(kData) +
           "messages[0][1]: invalid type: integer `5`, expected a string at line 1 column 22"},
      {"snake_case key ignored", read_as<DownloadStartReq>, json, R"({"model_id":"a","quantLabel":"q"})", 422,
       std::string(kData) + "missing field `modelId` at line 1 column 33"},
      {"position on a later line", read_as<ToggleReq>, json, "{\n  \"enabled\": 5\n}", 422,
       std::string(kData) + "enabled: invalid type: integer `5`, expected a boolean at line 2 column 14"},
  };
  // Expectations do not stop the loop, so one run reports each row that differs, named by its
  // label.
  for (const Case& c : cases) {
    unsigned status = 200;
    std::string text;
    try {
      c.read(request(c.content_type, c.body));
    } catch (const http::Rejection& r) {
      // Only a Rejection is turned into a status; any other exception leaves the loop and fails
      // the test without running the remaining rows.
      status = r.status();
      text = r.what();
    }
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
}

// Fixes the content type, so the reads below depend on the body alone.
http::Request json_request(std::string body) {
  return request("application/json", std::move(body));
}

// Covers what the table cannot show: defaults for absent members, null for optional ones, number
// conversions and the array form, where position stands for the name.
TEST(RequestBodies, DefaultsAndConversions) {
  AgentBody a = read_json_body<AgentBody>(json_request(R"({"messages":[]})"));
  EXPECT_TRUE(a.messages.empty());
  // An absent systemPrompt reads as empty text, while an explicit null is refused in the table
  // above.
  EXPECT_EQ(a.systemPrompt, "");
  // The comparison is exact, so the expected value is the float 0.7f; the double 0.7 is a
  // different number.
  EXPECT_EQ(a.temperature, 0.7f);
  EXPECT_EQ(a.topP, 0.95f);
  EXPECT_EQ(a.maxTokens, 2048);
  EXPECT_FALSE(a.webEnabled || a.autoApprove);
  EXPECT_FALSE(a.workspace || a.sessionId || a.selection);

  // Turns may mix forms in one list: the array gives role then content, the object names them in
  // any order.
  AgentBody turns = read_json_body<AgentBody>(
      json_request(R"({"messages":[["user","hi"],{"content":"yo","role":"assistant"}],"selection":null})"));
  // Must stop the test on failure, because the lines below index both turns.
  ASSERT_EQ(turns.messages.size(), 2u);
  EXPECT_EQ(turns.messages[0].role, "user");
  EXPECT_EQ(turns.messages[0].content, "hi");
  EXPECT_EQ(turns.messages[1].role, "assistant");

  // The integer 1 is accepted for a fractional member, and a null title ends up empty just like
  // the members left out.
  CreateSessionBody c = read_json_body<CreateSessionBody>(json_request(R"({"temperature":1,"title":null})"));
  EXPECT_EQ(c.temperature, 1.0f);
  EXPECT_FALSE(c.title || c.modelId || c.topP || c.maxTokens || c.webEnabled);

  // Five of the eight elements are enough, the fifth being null; the table shows that four are
  // refused. The members past the end take their defaults.
  SettingsBody s = read_json_body<SettingsBody>(json_request(R"(["s",0.5,0.9,100,null])"));
  EXPECT_EQ(s.systemPrompt, "s");
  EXPECT_EQ(s.maxTokens, 100);
  EXPECT_FALSE(s.modelId || s.workspace);
  EXPECT_FALSE(s.webEnabled || s.autoApprove);

  // 4294967295 is the largest u32, one below the value the table refuses. A null kvTypeBytes reads
  // as absent.
  RuntimeStartReq r = read_json_body<RuntimeStartReq>(
      json_request(kRuntime + R"(4294967295,"kvTypeBytes":null,"runtimeArgs":["--flash-attn"]})"));
  EXPECT_EQ(r.nGpuLayers, -1);
  EXPECT_EQ(r.contextLength, 4294967295u);
  EXPECT_FALSE(r.kvTypeBytes);
  EXPECT_EQ(r.runtimeArgs, std::vector<std::string>{"--flash-attn"});

  // The third element is the mode, which the table shows may be left out.
  OllamaAdoptReq o = read_json_body<OllamaAdoptReq>(json_request(R"(["llama3","latest","copy"])"));
  EXPECT_EQ(o.mode, "copy");

  // Key order does not matter to this comparison, as nlohmann::json keeps object keys sorted. In
  // the expected value the outer list of string-led pairs becomes an object and the inner {1, 2.5}
  // an array.
  nlohmann::json pref = read_json_value_body(json_request(R"({"b":[1,2.5],"a":"x"})"));
  EXPECT_EQ(pref, nlohmann::json({{"a", "x"}, {"b", {1, 2.5}}}));
}

}  // namespace
}  // namespace varno
