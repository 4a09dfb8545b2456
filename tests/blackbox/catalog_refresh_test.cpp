// The catalog refresh of the real program against the stand-in model hub: at start and on request.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "discovery/hub_server.h"
#include "support/eventually.h"
#include "support/gguf_writer.h"
#include "support/temp_home.h"
#include "support/test_client.h"
#include "support/varno_process.h"

namespace varno::testing {
namespace {

using namespace std::chrono_literals;

// Runs the real program against a local hub with scripted answers, and checks when it asks that
// hub for a catalog and what it does with the result. Each test gets a fresh home folder and hub,
// starts the program with the hub's address in its environment, then watches it through its HTTP
// API and stderr. The hub has to be scripted before the program starts, since a launch run may
// query it at once.
const std::string kBase = VarnoProcess::base_url();

std::string llama_header() {
  GgufWriter w;
  w.kv("general.architecture", gguf_string("llama"))
      .kv("llama.block_count", gguf_u32(16))
      .kv("llama.attention.head_count", gguf_u32(32))
      .kv("llama.embedding_length", gguf_u32(2048))
      .kv("llama.context_length", gguf_u32(8192));
  return w.tensor_data(std::string(32, '\0')).bytes();
}

// Drops the HTTP status and keeps only the parsed body, so checks on a status call curl_request
// directly. A body that is not JSON throws and fails the test.
nlohmann::json api(const std::string& method, const std::string& path, const std::string& body = {}) {
  auto r = curl_request(
      method, kBase + path,
      body.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Content-Type: application/json"},
      body);
  return nlohmann::json::parse(r.body);
}

class CatalogRefresh : public ::testing::Test {
 protected:
  // A run follows these three answers in turn: the search names the repository, the tree names its
  // file, and the file's header supplies the architecture. So the tag license:llama3.2 ends as the
  // entry's license, and llama.block_count 16 as its blockCount.
  CatalogRefresh() : hub_(hub_root_.path()) {
    hub_.set_search("quilmore",
                    R"([{"id":"quilmore/Llama-3.2-1B-Instruct-GGUF","tags":["license:llama3.2"]}])");
    hub_.set_tree("quilmore/Llama-3.2-1B-Instruct-GGUF",
                  R"([{"path":"Llama-3.2-1B-Instruct-Q4_K_M.gguf","lfs":{"oid":"h1","size":700}}])");
    hub_.set_file("quilmore/Llama-3.2-1B-Instruct-GGUF", "Llama-3.2-1B-Instruct-Q4_K_M.gguf", llama_header());
  }

  std::vector<std::string> env() const { return {"VARNO_HUB_BASE_URL=" + hub_.base_url()}; }

  // Waits until the status reports `source`; false after a few seconds.
  static bool wait_for_source(const std::string& source) {
    return eventually([&] { return api("GET", "/api/catalog/status").at("data").at("source") == source; },
                      10s);
  }

  TempDir home_;
  // Declared before hub_, whose constructor takes this folder's path.
  TempDir hub_root_;
  HubServer hub_;
};

TEST_F(CatalogRefresh, LaunchRunThenRequestedRun) {
  VarnoProcess varno(env(), home_.path());
  ASSERT_TRUE(wait_for_source("huggingface")) << varno.stderr_text();
  // The new catalog shows before the run has ended; its log line comes after the end.
  eventually([&] { return varno.stderr_text().find("on launch: 1 models") != std::string::npos; }, 2s);
  EXPECT_NE(varno.stderr_text().find("catalog discovered from Hugging Face on launch: 1 models"),
            std::string::npos);
  auto status = api("GET", "/api/catalog/status").at("data");
  EXPECT_EQ(status.at("discovering"), false);
  const auto log = api("GET", "/api/privacy/network-log").at("data");
  EXPECT_EQ(log.size(), 3u);  // search, listing, header

  // A requested run, slowed by the hub, shows as under way until it answers.
  write_file(hub_root_.path() / "delay", "0.4");
  std::optional<CurlResult> answer;
  // The POST answers only when the run is over, so it needs its own thread while this one polls
  // the status.
  std::thread request([&] { answer = curl_request("POST", kBase + "/api/catalog/refresh"); });
  const bool seen = eventually(
      [&] { return api("GET", "/api/catalog/status").at("data").at("discovering") == true; }, 3s, 5ms);
  // Joined before the checks: a fatal assertion returns from the test, and destroying a thread
  // that is still joinable ends the process. The join also orders the thread's write to answer
  // before the reads below.
  request.join();
  EXPECT_TRUE(seen);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, curl_request("GET", kBase + "/api/catalog").body);
  const auto entry = nlohmann::json::parse(answer->body).at("data").at("entries").at(0);
  EXPECT_EQ(entry.at("id"), "llama-3-2-1b-instruct");
  EXPECT_EQ(entry.at("license"), "llama3.2");
  EXPECT_EQ(entry.at("arch").at("blockCount"), 16);
  EXPECT_EQ(api("GET", "/api/catalog/status").at("data").at("discovering"), false);
}

TEST_F(CatalogRefresh, PreferenceOffSkipsTheLaunchRunOnly) {
  {
    // The preference is stored under home_, so it outlives this process. The scope stops the
    // process before the next one starts on the same home and address.
    VarnoProcess varno({"VARNO_HUB_BASE_URL=none"}, home_.path());
    EXPECT_EQ(api("PUT", "/api/prefs/catalog_auto_refresh", R"("off")").at("ok"), true);
  }
  VarnoProcess varno(env(), home_.path());
  eventually([&] { return varno.stderr_text().find("disabled by preference") != std::string::npos; }, 2s);
  EXPECT_NE(
      varno.stderr_text().find("catalog discovery disabled by preference; using bundled/cached catalog"),
      std::string::npos);
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(api("GET", "/api/catalog/status").at("data").at("source"), "generated");

  // The preference does not hold back a requested run. An empty search leaves nothing to list or
  // fetch, hence the single hub request.
  hub_.set_search("quilmore", "[]");
  const auto failed = curl_request("POST", kBase + "/api/catalog/refresh");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(nlohmann::json::parse(failed.body).at("error"),
            "discovered 0 usable models \u2014 not replacing the current catalog");
  EXPECT_EQ(hub_.requests().size(), 1u);
}

}  // namespace
}  // namespace varno::testing
