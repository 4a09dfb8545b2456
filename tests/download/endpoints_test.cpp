// The download routes with a catalog of our own whose files the local file server serves.
#include "download/endpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "catalog/store.h"
#include "db/database.h"
#include "download/download_manager.h"
#include "download/file_server.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/faults.h"
#include "support/temp_home.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::digest_of;
using testing::eventually;
// How long a download of these tests may take to reach the state a test waits for.
constexpr std::chrono::seconds kWait{15};

class DownloadRoutes : public ::testing::Test {
 protected:
  // With `data_volume`, the data folder (the database and the models folder) lies on a tmpfs of that
  // size that only this test sees.
  explicit DownloadRoutes(const char* data_volume = nullptr)
      : disk(data_volume ? std::make_unique<testing::PrivateTmpfs>(home.data_dir(), data_volume) : nullptr) {
    testing::write_file(served.path() / "f.gguf", content);
    CatalogEntry entry;
    entry.id = "acme/m";
    entry.quants.push_back({"Q4", content.size(), digest_of(content), server.url("/f.gguf"), {}});
    entry.quants.push_back(
        {"SLOW", content.size(), digest_of(content), server.url("/f.gguf?rate=20000"), {}});
    entry.quants.push_back(
        {"PACED", content.size(), digest_of(content), server.url("/f.gguf?rate=100000"), {}});
    entry.quants.push_back({"UNPINNED", content.size(), "", server.url("/f.gguf"), {}});
    catalog.entries.push_back(entry);
    CatalogEntry shadow = entry;  // a later entry with the same id is never searched
    shadow.quants = {{"ONLY-LATER", 1, std::string(64, 'a'), "http://127.0.0.1:1/", {}}};
    catalog.entries.push_back(shadow);
  }

  // Runs a handler on the runtime, as the router does; errors come back as their text.
  template <class Fn>
  std::pair<http::Response, std::string> call(Fn fn) {
    http::Response response;
    std::string error;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
      try {
        response = fn();
      } catch (const std::exception& e) {
        error = e.what();
      }
      co_return;
    }());
    return {response, error};
  }
  static http::Request start_request(const std::string& model, const std::string& quant) {
    http::Request req;
    req.headers.add("Content-Type", "application/json");
    req.body = nlohmann::json{{"modelId", model}, {"quantLabel", quant}}.dump();
    return req;
  }
  std::pair<http::Response, std::string> start(const std::string& model, const std::string& quant) {
    const http::Request req = start_request(model, quant);
    return call([&] { return start_download_in(catalog, state, req); });
  }
  // The route itself, with the catalog the store gives.
  std::pair<http::Response, std::string> start_from_store(const std::string& model,
                                                          const std::string& quant) {
    const http::Request req = start_request(model, quant);
    return call([&] { return start_download(state, req); });
  }
  std::pair<http::Response, std::string> on_id(http::Response (*fn)(const AppState&, const http::Request&),
                                               const std::string& id) {
    http::Request req;
    req.params = {{"id", id}};
    return call([&] { return fn(state, req); });
  }
  DownloadStatus wait_for_end(const std::string& id) {
    DownloadStatus s{};
    eventually(
        [&] {
          s = state.db->get_download(id)->status;
          return s != DownloadStatus::active && s != DownloadStatus::queued;
        },
        kWait);
    return s;
  }

  nlohmann::json listed() {
    return nlohmann::json::parse(call([&] { return get_downloads(state, {}); }).first.body).at("data");
  }

  testing::TempHome home;
  std::unique_ptr<testing::PrivateTmpfs> disk;  // before everything that opens files or starts threads
  testing::TempDir served;
  testing::FileServer server{served.path()};
  std::string content = std::string(300000, 'x');
  Catalog catalog;
  AppState state{Database::open(), DownloadManager::create(), nullptr, nullptr, &rt};
  Runtime rt{2};
};

TEST_F(DownloadRoutes, StartRefusals) {
  const std::string missing = "no such model/quant in the verified catalog";
  EXPECT_EQ(start("acme/other", "Q4").second, missing);
  EXPECT_EQ(start("acme/m", "q4").second, missing);
  EXPECT_EQ(start("acme/m", "ONLY-LATER").second, missing);
  EXPECT_EQ(start("acme/m", "UNPINNED").second, kChecksumNotPinned);
  EXPECT_TRUE(state.db->list_downloads().empty());
}

TEST_F(DownloadRoutes, ListsEveryDownload) {
  EXPECT_EQ(listed(), nlohmann::json::array());
  DownloadRecord r;
  r.id = "d";
  r.status = DownloadStatus::paused;
  state.db->upsert_download(r);
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("status"), "paused");
}

TEST_F(DownloadRoutes, StartAnswersTheRowAndTheWorkerFinishesIt) {
  auto [answer, error] = start("acme/m", "Q4");
  ASSERT_EQ(error, "");
  auto data = nlohmann::json::parse(answer.body).at("data");
  EXPECT_EQ(data.at("status"), "active");
  EXPECT_EQ(data.at("targetPath"), (home.data_dir() / "models" / "acme_m-Q4.gguf").string());
  EXPECT_EQ(data.at("totalBytes"), content.size());
  const std::string id = data.at("id");
  EXPECT_EQ(wait_for_end(id), DownloadStatus::completed);
  EXPECT_EQ(testing::read_file(data.at("targetPath").get<std::string>()), content);

  // Finished: a new start makes a new row.
  auto again = nlohmann::json::parse(start("acme/m", "Q4").first.body).at("data");
  EXPECT_NE(again.at("id"), id);
  wait_for_end(again.at("id"));
}

TEST_F(DownloadRoutes, UnfinishedDownloadIsReusedAndControlled) {
  auto first = nlohmann::json::parse(start("acme/m", "SLOW").first.body).at("data");
  const std::string id = first.at("id");
  auto second = nlohmann::json::parse(start("acme/m", "SLOW").first.body).at("data");
  EXPECT_EQ(second.at("id"), id);
  EXPECT_EQ(state.db->list_downloads().size(), 1u);

  EXPECT_EQ(on_id(pause_download, id).first.body, R"({"ok":true,"data":true,"error":null})");
  EXPECT_EQ(wait_for_end(id), DownloadStatus::paused);
  EXPECT_EQ(on_id(pause_download, id).second, "");  // not pausable: still a success
  // The paused run writes paused again at its next control check; wait until it has ended, so that
  // write cannot land after the resume below.
  auto lock = state.downloads->worker_lock(id, rt.executor());
  ASSERT_TRUE(eventually([&] { return !lock->held(); }, kWait));

  EXPECT_EQ(on_id(resume_download, "ghost").second, "download not found");
  EXPECT_EQ(on_id(resume_download, id).second, "");
  EXPECT_EQ(on_id(resume_download, id).second, "download is not paused");  // active again

  EXPECT_EQ(on_id(cancel_download, id).second, "");
  EXPECT_EQ(wait_for_end(id), DownloadStatus::cancelled);
  EXPECT_EQ(on_id(cancel_download, "ghost").second, "");
}

// With every descriptor taken, a start cannot open the discovery cache that holds its model: the answer
// says so, where the built-in catalog alone would have answered that there is no such model. Without a
// cache there is nothing to read, and the built-in catalog answers as ever. With descriptors free again
// the same start goes through.
TEST_F(DownloadRoutes, AStartThatCannotReadTheCatalogSaysWhy) {
  catalog.schema_version = 1;
  catalog.revision = 1000;  // newer than the built-in catalog
  struct Case {
    bool cached;
    std::string error;
  } cases[] = {
      {true, "reading the discovered-catalog cache failed: Too many open files"},
      {false, "no such model/quant in the verified catalog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cached ? "cached" : "no cache");
    std::filesystem::remove(discovered_cache_path());
    if (c.cached) write_discovered_cache(catalog);
    std::string error;
    {
      testing::DescriptorsUsedUp used_up;
      ASSERT_TRUE(used_up.in_force());
      error = start_from_store("acme/m", "Q4").second;
    }
    EXPECT_EQ(error, c.error);
  }
  EXPECT_TRUE(state.db->list_downloads().empty());

  write_discovered_cache(catalog);
  auto [answer, error] = start_from_store("acme/m", "Q4");
  ASSERT_EQ(error, "");
  EXPECT_EQ(wait_for_end(nlohmann::json::parse(answer.body).at("data").at("id")), DownloadStatus::completed);
}

// The data folder's volume fills up during a download: neither the file nor the database takes another
// byte, so the run's failure cannot be written into its row. The download must still end, as failed,
// in a state the user can act on.
class FullDataDisk : public DownloadRoutes {
 protected:
  FullDataDisk() : DownloadRoutes("2m") {}
};

TEST_F(FullDataDisk, AFailureThatCannotBeWrittenStillEndsTheDownload) {
  if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  auto [answer, error] = start("acme/m", "PACED");
  ASSERT_EQ(error, "");
  const std::string id = nlohmann::json::parse(answer.body).at("data").at("id");
  const fs::path target = home.data_dir() / "models" / "acme_m-PACED.gguf";
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(target, ec) > 0 && !ec;
      },
      kWait));
  testing::fill_volume(home.data_dir() / "filler");

  const auto status = [&] { return listed().at(0).at("status").get<std::string>(); };
  ASSERT_TRUE(eventually([&] { return status() == "failed"; }, kWait)) << listed().dump();
  EXPECT_EQ(state.db->get_download(id)->status, DownloadStatus::active);  // the row could not take it
  const nlohmann::json failure = listed().at(0).at("error");
  EXPECT_TRUE(failure.is_string()) << failure.dump();

  // A pause changes nothing; a resume runs it again, which fails again while the disk is full.
  EXPECT_EQ(on_id(pause_download, id).second, "");
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(on_id(resume_download, id).second, "");
  EXPECT_TRUE(eventually([&] { return status() == "failed"; }, kWait)) << listed().dump();

  // Room again: the next listing writes the failure into the row, and a resume finishes the download.
  fs::remove(home.data_dir() / "filler");
  EXPECT_EQ(status(), "failed");
  const auto row = state.db->get_download(id);
  EXPECT_EQ(row->status, DownloadStatus::failed);
  EXPECT_EQ(row->error, listed().at(0).at("error").get<std::string>());
  EXPECT_EQ(on_id(resume_download, id).second, "");
  EXPECT_EQ(wait_for_end(id), DownloadStatus::completed);
  EXPECT_EQ(testing::read_file(target), content);
}

}  // namespace
}  // namespace varno
