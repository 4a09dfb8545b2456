#include "discovery/endpoints.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/handler_failure.h"
#include "catalog/endpoints.h"
#include "catalog/store.h"
#include "discovery/discover.h"
#include "discovery/hub_fixture.h"

namespace varno {
namespace {

class RefreshEndpointTest : public testing::HubFixture {
 protected:
  RefreshEndpointTest() {
    // The call takes only the state and an empty request, so the environment is the way to hand it
    // the hub's address.
    setenv("VARNO_HUB_BASE_URL", hub_.base_url().c_str(), 1);
    state_.db = db_;
  }
  ~RefreshEndpointTest() override { unsetenv("VARNO_HUB_BASE_URL"); }

  // As the route adapter calls it: a thrown error becomes the 500 envelope.
  http::Response post() {
    return answer_or_failure([&] { return run(refresh_catalog(state_, http::Request{})); });
  }

  AppState state_;
};

TEST_F(RefreshEndpointTest, AnswersTheCatalogAsItLoadsAfterTheWrite) {
  // The request names no account; quilmore is one the endpoint searches by itself.
  hub_.set_search("quilmore", R"([{"id":"quilmore/Llama-3-8B-GGUF"}])");
  hub_.set_tree("quilmore/Llama-3-8B-GGUF",
                "[" + testing::lfs_item("Llama-3-8B-Q4_K_M.gguf", "h1", 10) + "]");
  hub_.set_file("quilmore/Llama-3-8B-GGUF", "Llama-3-8B-Q4_K_M.gguf", testing::llama_header());
  const auto answer = post();
  EXPECT_EQ(answer.status, 200u);
  // Loading again after the call must give the very same body, so the answer reflects the written
  // catalog.
  EXPECT_EQ(answer.body, respond_catalog(load_catalog()).body);
  const auto data = nlohmann::json::parse(answer.body).at("data");
  EXPECT_EQ(data.at("source"), "huggingface");
  EXPECT_TRUE(data.at("verifiedSignature").is_null());
  EXPECT_EQ(data.at("entries").size(), 1u);
}

TEST_F(RefreshEndpointTest, FailureAnswers500WithTheRunsText) {
  hub_.set_search("quilmore", "[]");
  auto answer = post();
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(nlohmann::json::parse(answer.body).at("error"), kNoUsableModels);
  // A failed run must not leave a cache file for later loads to pick up.
  EXPECT_FALSE(std::filesystem::exists(discovered_cache_path()));

  // Replaces the earlier empty answer of the same account, so the second call fails on the status
  // instead.
  hub_.set_search("quilmore", "", 503);
  answer = post();
  EXPECT_EQ(nlohmann::json::parse(answer.body).at("error"), "HF model search 503 for author quilmore");
}

}  // namespace
}  // namespace varno
