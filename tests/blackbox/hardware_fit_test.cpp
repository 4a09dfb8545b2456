// The hardware and fit routes as a client sees them: the real program on a temporary $HOME, with the
// stand-in management library, the stand-in nvidia-smi, or neither.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "db/database.h"
#include "fakes/fake_gpu_tools.h"
#include "support/eventually.h"
#include "support/gguf_writer.h"
#include "support/test_client.h"
#include "support/varno_process.h"

namespace varno::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBase = VarnoProcess::base_url();
constexpr std::uint64_t kMiB = 1'048'576;

// The body is parsed even when the status check has failed, and a body that is not JSON makes the
// parse throw, so use this for routes that answer in JSON.
json get_json(const std::string& target, long expected_status = 200) {
  const auto r = curl_request("GET", kBase + target);
  EXPECT_EQ(r.status, expected_status) << target << ": " << r.body;
  return json::parse(r.body);
}

// Gives 0 when the file cannot be read or has no such key. The kernel's kB are units of 1024
// bytes: "MemTotal: 16384 kB" gives 16,777,216.
std::uint64_t mem_total_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  while (in >> key >> kb) {
    if (key == "MemTotal:") return kb * 1024;
    // Drops the unit and the line end. Without it the next key read would be "kB", the number
    // after it would not parse, and the loop would end early.
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// The processor, memory and disks are this machine's own.
void expect_real_machine(const json& data) {
  EXPECT_EQ(data["cpu"]["threadCount"], std::thread::hardware_concurrency());
  EXPECT_GE(data["cpu"]["coreCount"].get<std::uint64_t>(), 1u);
  EXPECT_FALSE(data["cpu"]["brand"].get<std::string>().empty());
  EXPECT_EQ(data["ram"]["totalBytes"], mem_total_bytes());
  // Available memory changes from moment to moment, so it is not compared with a second reading as
  // the total is.
  EXPECT_GT(data["ram"]["availableBytes"].get<std::uint64_t>(), 0u);
  ASSERT_FALSE(data["disks"].empty());
  for (const auto& disk : data["disks"]) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(disk["mount"].get<std::string>().c_str(), &st), 0) << disk;
    // f_blocks counts units of f_frsize, not of f_bsize. The total stays put while files come and
    // go, so it can be compared exactly.
    EXPECT_EQ(disk["totalBytes"], std::uint64_t{st.f_blocks} * st.f_frsize) << disk;
  }
  EXPECT_EQ(data["os"]["name"], "Linux");
}

// Whether the program still holds its side of the connection from the client's `port` open: its socket
// (127.0.0.1:9518 to that port) is listed in /proc/net/tcp as established or waiting to close.
bool program_holds_connection(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char remote_wanted[16];
  std::snprintf(remote_wanted, sizeof remote_wanted, "0100007F:%04X", static_cast<unsigned>(port));
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    // Both ends of a loopback connection are listed here, the client's with the two addresses
    // swapped. Asking for the API's port as the local one picks out the program's end. State 01 is
    // ESTABLISHED and 08 is CLOSE_WAIT, where the client has closed and the program has not yet.
    if (local == "0100007F:252E" && remote == remote_wanted) return state == "01" || state == "08";
  }
  return false;
}

// Other programs on this machine may hold port 9518 too; answers are only worth checking from our own.
void expect_own_server(VarnoProcess& server) {
  const auto said = [&](const char* text) { return server.stderr_text().find(text) != std::string::npos; };
  // Either message ends the wait, so a port already taken is reported at once and not after five
  // seconds. The result of the wait is not used: the assertion below decides.
  eventually([&] { return said("listening on") || said("could not bind"); }, 5s);
  // A fatal assertion leaves this function alone, so a test that calls it must wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(said("listening on")) << "another program holds port 9518: " << server.stderr_text();
}

TEST(HardwareRoutes, FakeManagementLibrary) {
  // Declared before the program, so it is set up first and destroyed last.
  FakeNvml nvml(one_gpu_fixture());
  VarnoProcess server({"VARNO_NVML_LIBRARY=" + FakeNvml::library()});
  ASSERT_NO_FATAL_FAILURE(expect_own_server(server));
  const auto hw = get_json("/api/hardware");
  EXPECT_EQ(hw["ok"], true);
  EXPECT_EQ(hw["error"], nullptr);
  const auto& data = hw["data"];
  ASSERT_EQ(data["gpus"].size(), 1u);
  EXPECT_EQ(data["gpus"][0]["name"], "Fake RTX 4090");
  EXPECT_EQ(data["gpus"][0]["pciId"], "0000:2b:00.0");
  EXPECT_EQ(data["gpus"][0]["cudaVersion"], "12.4");
  EXPECT_EQ(data["gpus"][0]["totalVramBytes"], 24 * 1024 * kMiB);
  EXPECT_EQ(data["primaryGpuIndex"], 0);
  expect_real_machine(data);

  // Every verdict sees the fake GPU: 20 GiB free less a tenth of 24 GiB.
  const auto verdicts = get_json("/api/fit/verdicts");
  ASSERT_FALSE(verdicts["data"].empty());
  for (const auto& v : verdicts["data"]) {
    if (v["breakdown"].is_null()) continue;
    // A tenth of 25,769,803,776 is 2,576,980,377.6, cut to a whole number. Taken from
    // 21,474,836,480 free bytes it leaves 18,897,856,103.
    EXPECT_EQ(v["breakdown"]["vramAvailBytes"], 20 * 1024 * kMiB - 2'576'980'377u);
    EXPECT_EQ(v["breakdown"]["headroomDisplayBytes"], 2'576'980'377u);
  }
  const auto small = get_json("/api/fit/verdict/llama-3-2-1b-instruct/Q4_K_M");
  EXPECT_EQ(small["data"]["verdict"], "FITS_FULLY");
  EXPECT_EQ(small["data"]["nGpuLayers"], 16);

  // The stream: one event a second with device 0's figures; it stops when the client leaves.
  std::uint16_t client_port = 0;
  {
    RawClient c(9518);
    ASSERT_TRUE(c.send(raw_request("GET", "/api/hardware/stream")));
    // Read while the socket is open, because the port is needed after the close to find the
    // program's end.
    client_port = c.local_port();
    const auto head = c.read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
    const auto start = std::chrono::steady_clock::now();
    // Compared byte for byte, so the order of the keys and the form of the numbers (37.0, not 37)
    // are checked too. The 4 GiB used and 20 GiB free add up to the card's 24 GiB.
    const std::string event =
        "data: {\"vramUsedBytes\":4294967296,\"vramFreeBytes\":21474836480,\"utilizationPercent\":37.0,"
        "\"temperatureC\":45.0,\"powerWatts\":1.5,\"coreClockMhz\":210,\"memClockMhz\":10501}\n\n";
    EXPECT_EQ(c.read_chunk(), event);
    EXPECT_EQ(c.read_chunk(), event);
    // The first event may have been sent before the clock was read, so the bound sits 100 ms under
    // the full second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);  // the second one a period later
    c.close();
  }
  // At its next tick the stream finds its client gone and ends; the program then closes its side.
  eventually([&] { return !program_holds_connection(client_port); });
  // Counted once the connection is gone: taken earlier, a last tick of the stream could still
  // raise the count and fail the comparison below.
  const int inits = nvml.init_calls();
  // Longer than a period: a stream still sampling would have sampled again.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(nvml.init_calls(), inits) << "the stream kept sampling after its client left";
  // Asked after the counts are compared, so whatever this request does with the library cannot
  // disturb them. It also shows that a client leaving in mid-stream did not bring the program
  // down.
  EXPECT_EQ(get_json("/api/hardware")["data"]["gpus"].size(), 1u);
  EXPECT_TRUE(server.running());
}

TEST(HardwareRoutes, FakeNvidiaSmiFallback) {
  FakeNvidiaSmi smi("Test Card, 24564, 23000, 1200, 3, 45, 30.5, 210, 10501, 551.86, 8.9\n");
  // No library can be loaded from this path, which leaves nvidia-smi as the source of the GPU's
  // figures.
  VarnoProcess server({"VARNO_NVML_LIBRARY=/nonexistent/libnvidia-ml.so.1"});
  ASSERT_NO_FATAL_FAILURE(expect_own_server(server));
  const auto data = get_json("/api/hardware")["data"];
  ASSERT_EQ(data["gpus"].size(), 1u);
  const auto& gpu = data["gpus"][0];
  EXPECT_EQ(gpu["name"], "Test Card");
  EXPECT_EQ(gpu["architecture"], "Ada Lovelace");
  // The line from nvidia-smi carries no bus address, so the field is null and not an empty string.
  EXPECT_EQ(gpu["pciId"], nullptr);
  // The tool's memory figures are in MiB: 24564 becomes 25,757,220,864 bytes.
  EXPECT_EQ(gpu["totalVramBytes"], 24564 * kMiB);
  EXPECT_EQ(gpu["telemetry"]["vramFreeBytes"], 23000 * kMiB);
  EXPECT_EQ(data["primaryGpuIndex"], 0);
  expect_real_machine(data);
  EXPECT_TRUE(smi.was_started());

  // Only the management library feeds the stream: without it every event is null.
  RawClient c(9518);
  ASSERT_TRUE(c.send(raw_request("GET", "/api/hardware/stream")));
  EXPECT_EQ(c.read_head().status, 200);
  EXPECT_EQ(c.read_chunk(), "data: null\n\n");
}

// One program serves all the tests of this fixture, which is possible because they send nothing
// but GET requests. A new test that changes the database or the runtime would be seen by the
// others.
class NoGpuServer : public ::testing::Test {
 protected:
  // Run before each test: a fatal failure here makes GoogleTest skip the test's body.
  void SetUp() override { expect_own_server(*server_); }
  // The order matters: the GPU tools must be hidden and the rows written before the program
  // starts, and the rows need the home directory.
  static void SetUpTestSuite() {
    tools_ = new NoGpuTools();
    home_ = new TempDir();
    write_installed_models();
    server_ = new VarnoProcess({"VARNO_NVML_LIBRARY=/nonexistent/libnvidia-ml.so.1"}, home_->path());
  }
  static void TearDownTestSuite() {
    // The program goes first, since it still uses the home directory and the tool setup. Deleting
    // a null pointer does nothing, so a setup that stopped halfway can be torn down too.
    delete server_;
    delete home_;
    delete tools_;
  }

  // Rows in the program's own database before it starts: one file that exists, one that was deleted.
  static void write_installed_models() {
    const auto model = home_->path() / "models" / "tiny.gguf";
    std::filesystem::create_directories(model.parent_path());
    // The sizes expected in LocalVerdictFromTheFile follow from these shapes at 4.5 bits a value:
    // 4096 x 4096 gives 9,437,184 bytes a block and 4096 x 1000 gives 2,304,000.
    GgufWriter()
        .kv("general.architecture", gguf_string("llama"))
        .kv("llama.block_count", gguf_u32(2))
        .kv("llama.embedding_length", gguf_u32(4096))
        .kv("llama.attention.head_count", gguf_u32(32))
        .kv("llama.attention.head_count_kv", gguf_u32(8))
        .tensor("token_embd.weight", {4096, 1000}, 12, 0)
        .tensor("blk.0.attn_q.weight", {4096, 4096}, 12, 0)
        .tensor("blk.1.attn_q.weight", {4096, 4096}, 12, 0)
        .write(model);
    std::filesystem::create_directories(home_->path() / ".varno");
    auto db = Database::open_file(home_->path() / ".varno" / "varno.db");
    InstalledModel m;
    m.id = "tiny";
    m.model_id = "tiny-model";
    m.quant_label = "Q4_K_M";
    m.path = model.string();
    // Deliberately not the size of the file, so a verdict built from the row would show.
    m.bytes = 123;
    m.installed_at = now_utc();
    db->upsert_installed(m);
    // The same row under another id and path; the other fields carry over. No file is written at
    // this path.
    m.id = "gone";
    m.path = (home_->path() / "models" / "gone.gguf").string();
    db->upsert_installed(m);
  }

  static inline NoGpuTools* tools_ = nullptr;
  static inline TempDir* home_ = nullptr;
  static inline VarnoProcess* server_ = nullptr;
};

TEST_F(NoGpuServer, HardwareWithoutGpu) {
  // Sent directly and not through get_json, because the header and the raw text are needed below.
  const auto hw = curl_request("GET", kBase + "/api/hardware");
  EXPECT_EQ(hw.status, 200);
  EXPECT_EQ(hw.header("content-type"), "application/json");
  const auto data = json::parse(hw.body)["data"];
  EXPECT_EQ(data["gpus"], json::array());
  EXPECT_EQ(data["primaryGpuIndex"], nullptr);
  expect_real_machine(data);
  // Keys in their declared order.
  EXPECT_EQ(hw.body.rfind(R"({"ok":true,"data":{"gpus":[],"primaryGpuIndex":null,"cpu":{"brand":)", 0), 0u);
}

TEST_F(NoGpuServer, VerdictsFollowTheCatalog) {
  const auto catalog = get_json("/api/catalog")["data"];
  const auto verdicts = get_json("/api/fit/verdicts")["data"];
  size_t i = 0;
  for (const auto& entry : catalog["entries"]) {
    for (const auto& quant : entry["quants"]) {
      // Indexing a const json array past its end is undefined, so a list that is too short must
      // stop the test here.
      ASSERT_LT(i, verdicts.size());
      const auto& v = verdicts[i++];
      EXPECT_EQ(v["modelId"], entry["id"]);
      EXPECT_EQ(v["quantLabel"], quant["label"]);
      EXPECT_EQ(v["contextLength"], entry["arch"]["contextLength"]);
      EXPECT_EQ(v["kvTypeBytes"], 2);
      EXPECT_NE(v["verdict"], "GPU_CPU_SPLIT");  // no GPU, no layer on it
      EXPECT_NE(v["verdict"], "FITS_FULLY");
      EXPECT_NE(v["verdict"], "FITS_TIGHT");
      EXPECT_EQ(v["nGpuLayers"], 0);
      if (!v["breakdown"].is_null()) {
        EXPECT_EQ(v["breakdown"]["vramAvailBytes"], 0);
        EXPECT_EQ(v["breakdown"]["weightsBytes"], quant["bytes"]);
      }
    }
  }
  // The loop catches missing verdicts, this catches surplus ones, and the next check keeps an
  // empty catalog from passing.
  EXPECT_EQ(i, verdicts.size());
  EXPECT_GT(i, 0u);

  // A context of 0 is taken as asked and needs no KV cache, a cache type of 0 bytes is raised to
  // 1, and an unknown parameter is ignored.
  const auto asked = get_json("/api/fit/verdicts?ctx=0&kvTypeBytes=0&other=1")["data"];
  for (const auto& v : asked) {
    EXPECT_EQ(v["contextLength"], 0);
    EXPECT_EQ(v["kvTypeBytes"], 1);
    if (!v["breakdown"].is_null()) {
      EXPECT_EQ(v["breakdown"]["kvBytes"], 0);
    }
  }
}

TEST_F(NoGpuServer, SingleVerdictAndRefusals) {
  // The 7 is lowered to 2, whereas the 300 in the table below is refused outright.
  const auto one = get_json("/api/fit/verdict/llama-3-2-1b-instruct/Q8_0?kvTypeBytes=7");
  EXPECT_EQ(one["data"]["modelId"], "llama-3-2-1b-instruct");
  EXPECT_EQ(one["data"]["quantLabel"], "Q8_0");
  EXPECT_EQ(one["data"]["kvTypeBytes"], 2);
  EXPECT_EQ(one["data"]["contextLength"], 131072);

  // Two kinds of refusal: a well-formed request for something unknown gets the JSON envelope with
  // 500, and a query that does not parse gets plain text with 400. The first case shows that quant
  // labels are matched with regard to case.
  struct {
    const char* target;
    long status;
    const char* body;  // nullptr: only the start of a plain-text refusal is checked
  } cases[] = {
      {"/api/fit/verdict/llama-3-2-1b-instruct/q8_0", 500,
       R"({"ok":false,"data":null,"error":"model/quant not found"})"},
      {"/api/fit/verdict/no-such-model/Q8_0", 500,
       R"({"ok":false,"data":null,"error":"model/quant not found"})"},
      {"/api/fit/local/nobody", 500, R"({"ok":false,"data":null,"error":"installed model not found"})"},
      {"/api/fit/verdicts?kvTypeBytes=300", 400, nullptr},
      {"/api/fit/verdict/llama-3-2-1b-instruct/Q8_0?ctx=-1", 400, nullptr},
      {"/api/fit/local/tiny?ctx=1&ctx=2", 400, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = curl_request("GET", kBase + c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.target;
    } else {
      EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << c.target << ": " << r.body;
    }
  }
}

TEST_F(NoGpuServer, LocalVerdictFromTheFile) {
  const auto v = get_json("/api/fit/local/tiny")["data"];
  EXPECT_EQ(v["modelId"], "tiny-model");
  EXPECT_EQ(v["quantLabel"], "Q4_K_M");
  // The request names no context and the file has no key for one, so this is the route's fallback.
  EXPECT_EQ(v["contextLength"], 4096);
  EXPECT_EQ(v["kvTypeBytes"], 2);
  EXPECT_EQ(v["verdict"], "CPU_ONLY");
  EXPECT_EQ(v["perBlockBytes"], 9'437'184);
  EXPECT_EQ(v["breakdown"]["weightsBytes"], 2'304'000 + 2 * 9'437'184);  // the file, not the row's 123
  // Two blocks, 4096 tokens, keys and values, 8 KV heads, and 256 bytes a head: 4096 / 32 = 128
  // values of 2 bytes. That makes 33,554,432 bytes.
  EXPECT_EQ(v["breakdown"]["kvBytes"], 2 * 4096 * 2 * 8 * 256);

  // The row exists, so the lookup succeeds and the failure comes from opening the file, with an
  // error unlike that for an unknown id.
  const auto gone = curl_request("GET", kBase + "/api/fit/local/gone");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(
      gone.body,
      R"({"ok":false,"data":null,"error":"could not read GGUF for local verdict: No such file or directory"})");
}

}  // namespace
}  // namespace varno::testing
