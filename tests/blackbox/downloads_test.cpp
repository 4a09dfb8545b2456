// Downloads and the library as a client sees them: the real program on a temporary $HOME, a catalog
// injected through the discovery cache, and the local file server in place of the model hub.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "catalog/catalog.h"
#include "download/file_server.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/gguf_writer.h"
#include "support/test_client.h"
#include "support/varno_process.h"

namespace varno::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Takes model downloads through success, refusal, pause, cancel, restart and kill, comparing what
// the API reports with the bytes on disk and the ranges the file server was asked for. Each test
// gets a fresh home and file server; the fixture writes the catalog into that home first, and
// launch then starts the program on it. Tests start a quant, poll the download list until a status
// or byte count appears, and then check files, library rows or requests. Because a partial file
// and its download record stay in the home folder, a later process can carry on from them.
const std::string kBase = VarnoProcess::base_url();
// The slash becomes an underscore in file names: with the quant GOOD this gives
// test_blackbox-model-GOOD.gguf.
const std::string kModel = "test/blackbox-model";

json api(const std::string& method, const std::string& path, const std::string& body = "") {
  std::vector<std::string> headers;
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  auto r = curl_request(method, kBase + path, headers, body);
  return json::parse(r.body);
}

json start(const std::string& quant) {
  return api("POST", "/api/downloads/start", json{{"modelId", kModel}, {"quantLabel", quant}}.dump());
}

class Downloads : public ::testing::Test {
 protected:
  // Runs before launch in each test, as discovered.json has to be in place when the program
  // starts.
  Downloads() {
    model_ = GgufWriter()
                 .kv("general.architecture", gguf_string("qwen2"))
                 .tensor_data(pattern(1 << 20, 5))
                 .bytes();
    slow_ = pattern(4 << 20, 8);
    write_file(served_.path() / "model.gguf", model_);
    write_file(served_.path() / "slow.bin", slow_);

    CatalogEntry entry;
    entry.id = kModel;
    entry.family = "Test";
    entry.arch.architecture = "qwen2";
    const std::string good = digest_of(model_), slow = digest_of(slow_);
    // Each label leads to its own outcome: BAD carries a digest that does not match the content,
    // OVER serves more bytes than its size states, UNPINNED has no digest, and SLOW is throttled
    // so that a test can act mid-stream. SLOW2 offers the same content under a second label, which
    // gives a separate download.
    entry.quants = {
        {"GOOD", model_.size(), good, server_.url("/model.gguf"), {}},
        {"BAD", model_.size(), std::string(64, 'f'), server_.url("/model.gguf"), {}},
        {"OVER", model_.size(), good, server_.url("/model.gguf?extra=4096"), {}},
        {"UNPINNED", model_.size(), "", server_.url("/model.gguf"), {}},
        {"SLOW", slow_.size(), slow, server_.url("/slow.bin?rate=1500000"), {}},
        {"SLOW2", slow_.size(), slow, server_.url("/slow.bin?rate=1500000"), {}},
    };
    Catalog catalog;
    catalog.revision = 1000;
    catalog.source = "huggingface";
    catalog.entries.push_back(entry);
    write_file(home_.path() / ".varno" / "catalog" / "discovered.json", serialize_catalog(catalog));
  }

  // Another program on the port (a previous run still stopping, another suite) would answer in place
  // of ours: start again until ours is the one listening.
  std::unique_ptr<VarnoProcess> launch() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      VarnoProcess::wait_port_closed(std::chrono::seconds(30));
      auto varno = std::make_unique<VarnoProcess>(std::vector<std::string>{}, home_.path());
      bool listening = false;
      // Ends on either message and leaves listening to tell them apart. With neither in 2 seconds,
      // listening stays false and the process is destroyed before the next attempt.
      eventually(
          [&] {
            const std::string err = varno->stderr_text();
            listening = err.find("Varno server listening") != std::string::npos;
            return listening || err.find("could not bind") != std::string::npos;
          },
          std::chrono::seconds(2));
      if (listening) return varno;
    }
    throw std::runtime_error("port 9518 stayed busy");
  }

  json download(const std::string& id) {
    const json list = api("GET", "/api/downloads");
    for (const auto& d : list.at("data")) {
      if (d.at("id") == id) return d;
    }
    // Marks the test as failed without stopping it; the null returned below lets the polling
    // callers go on.
    ADD_FAILURE() << "download " << id << " is not listed";
    return json();
  }
  // Polls GET /api/downloads until the download shows `status` (or a final status), as the interface does.
  json wait_for(const std::string& id, const std::string& status) {
    json d;
    // A final status other than the wanted one also ends the wait, so a failed download does not
    // cost the full 60 seconds. On a timeout the last state seen is returned, which is why callers
    // check the status again.
    eventually(
        [&] {
          d = download(id);
          // A download missing from the list counts as active, so polling goes on.
          const std::string s = d.is_null() ? "active" : d.at("status").get<std::string>();
          return s == status || (s != "active" && s != "queued" && s != "paused");
        },
        std::chrono::seconds(60));
    return d;
  }
  // Returns the last state seen on a timeout too, and does not stop early for a final status.
  json wait_for_progress(const std::string& id, std::uint64_t at_least = 1) {
    json d;
    eventually(
        [&] {
          d = download(id);
          return !d.is_null() && d.at("receivedBytes").get<std::uint64_t>() >= at_least;
        },
        std::chrono::seconds(60));
    return d;
  }
  fs::path models() const { return home_.path() / ".varno" / "models"; }
  std::uint64_t on_disk(const std::string& name) {
    std::error_code ec;
    auto n = fs::file_size(models() / name, ec);
    return ec ? 0 : n;
  }

  TempDir home_;
  TempDir served_;
  // Takes the path of served_, so it has to be declared after it.
  FileServer server_{served_.path()};
  std::string model_;
  std::string slow_;
};

TEST_F(Downloads, CompletesAndIsListedInTheLibrary) {
  auto varno = launch();
  auto answer = start("GOOD");
  ASSERT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
  const std::string id = answer.at("data").at("id");
  EXPECT_EQ(answer.at("data").at("status"), "active");

  auto done = wait_for(id, "completed");
  EXPECT_EQ(done.at("status"), "completed") << done.dump();
  EXPECT_EQ(done.at("receivedBytes"), model_.size());
  EXPECT_EQ(read_file(models() / "test_blackbox-model-GOOD.gguf"), model_);

  auto library = api("GET", "/api/library").at("data");
  ASSERT_EQ(library.size(), 1u);
  EXPECT_EQ(library[0].at("modelId"), kModel);
  EXPECT_EQ(library[0].at("quantLabel"), "GOOD");
  EXPECT_EQ(library[0].at("sha256"), digest_of(model_));
  EXPECT_EQ(library[0].at("architecture"), "qwen2");
  EXPECT_EQ(library[0].at("needsNewerRuntime"), false);
  EXPECT_EQ(api("GET", "/api/library/dir").at("data"), models().string());

  auto log = api("GET", "/api/privacy/network-log").at("data");
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0].dump().find("download") != std::string::npos, true) << log[0].dump();

  // Delete: file and row go, a second delete is refused.
  const std::string installed = library[0].at("id");
  EXPECT_TRUE(api("POST", "/api/library/delete/" + installed).at("ok").get<bool>());
  EXPECT_FALSE(fs::exists(models() / "test_blackbox-model-GOOD.gguf"));
  EXPECT_EQ(api("POST", "/api/library/delete/" + installed).at("error"), "model not found: " + installed);
}

TEST_F(Downloads, RefusesWhatCannotBeTrusted) {
  auto varno = launch();
  auto unpinned = start("UNPINNED");
  EXPECT_FALSE(unpinned.at("ok").get<bool>());
  EXPECT_EQ(
      unpinned.at("error"),
      "checksum not pinned for this entry \u2014 the catalog generator (CAT-6) must populate a real SHA-256 "
      "before download is allowed");
  EXPECT_EQ(start("NOPE").at("error"), "no such model/quant in the verified catalog");

  const std::string bad = start("BAD").at("data").at("id");
  // The start is accepted because a digest is present; the mismatch can show only once the content
  // is complete, which then stays under the .quarantine name alone.
  EXPECT_EQ(wait_for(bad, "quarantined").at("status"), "quarantined");
  EXPECT_TRUE(fs::exists(models() / "test_blackbox-model-BAD.gguf.quarantine"));
  EXPECT_FALSE(fs::exists(models() / "test_blackbox-model-BAD.gguf"));

  const std::string over = start("OVER").at("data").at("id");
  auto failed = wait_for(over, "failed");
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_EQ(failed.at("error"), "origin sent more than the signed size");

  EXPECT_TRUE(api("GET", "/api/library").at("data").empty());
}

TEST_F(Downloads, PauseResumeAndCancelMidStream) {
  auto varno = launch();
  const std::string id = start("SLOW").at("data").at("id");
  wait_for_progress(id);
  EXPECT_TRUE(api("POST", "/api/downloads/" + id + "/pause").at("ok").get<bool>());
  EXPECT_EQ(wait_for(id, "paused").at("status"), "paused");
  // Lets writes still on their way settle: kept has to be the final size, since the Range check
  // below compares against it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto kept = on_disk("test_blackbox-model-SLOW.gguf");
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, slow_.size());
  EXPECT_EQ(start("SLOW").at("data").at("id"), id);  // unfinished: the same download answers

  // Emptied so that requests().at(0) is the one made by the resume.
  server_.clear_requests();
  EXPECT_TRUE(api("POST", "/api/downloads/" + id + "/resume").at("ok").get<bool>());
  EXPECT_EQ(wait_for(id, "completed").at("status"), "completed");
  EXPECT_EQ(read_file(models() / "test_blackbox-model-SLOW.gguf"), slow_);
  // Byte positions count from 0, so with 300,000 bytes kept the next position is 300,000 and the
  // header reads bytes=300000-.
  EXPECT_EQ(server_.requests().at(0).range, "bytes=" + std::to_string(kept) + "-");

  const std::string other = start("SLOW2").at("data").at("id");
  wait_for_progress(other);
  EXPECT_TRUE(api("DELETE", "/api/downloads/" + other + "/cancel").at("ok").get<bool>());
  EXPECT_EQ(wait_for(other, "cancelled").at("status"), "cancelled");
  EXPECT_EQ(api("POST", "/api/downloads/" + other + "/resume").at("error"), "download is not paused");
  EXPECT_EQ(api("GET", "/api/library").at("data").size(), 1u);
}

TEST_F(Downloads, SurvivesARestartAndAHardKill) {
  const std::string file = "test_blackbox-model-SLOW.gguf";
  std::string id;
  {
    auto varno = launch();
    id = start("SLOW").at("data").at("id");
    wait_for_progress(id, 1 << 20);
  }  // an orderly stop: the row stays active

  const auto after_stop = on_disk(file);
  ASSERT_GT(after_stop, 0u);
  server_.clear_requests();
  auto varno = launch();  // the launch resume continues it
  // Asks for 1 MiB beyond the kept part: with 1,200,000 bytes kept the target is 2,248,576 of
  // 4,194,304, which leaves a rest for the third process.
  wait_for_progress(id, after_stop + (1 << 20));
  EXPECT_EQ(server_.requests().at(0).range, "bytes=" + std::to_string(after_stop) + "-");
  varno->kill_hard();
  varno.reset();

  const auto after_kill = on_disk(file);
  ASSERT_GE(after_kill, after_stop);
  // After a hard kill the file must still be an exact prefix of the content; a gap or stray bytes
  // would spoil a resume from its end.
  EXPECT_EQ(read_file(models() / file), slow_.substr(0, after_kill));  // nothing written was lost
  // Has to come before the launch, which resumes the download by itself and sends the request
  // checked below.
  server_.clear_requests();
  varno = launch();
  EXPECT_EQ(start("SLOW").at("data").at("id"), id);  // still unfinished: the same download
  auto done = wait_for(id, "completed");
  EXPECT_EQ(done.at("status"), "completed") << done.dump();
  EXPECT_EQ(read_file(models() / file), slow_);
  EXPECT_EQ(server_.requests().at(0).range, "bytes=" + std::to_string(after_kill) + "-");
  auto library = api("GET", "/api/library").at("data");
  ASSERT_EQ(library.size(), 1u);
  // The digest is that of the whole file, though its bytes came in over three processes.
  EXPECT_EQ(library[0].at("sha256"), digest_of(slow_));
}

}  // namespace
}  // namespace varno::testing
