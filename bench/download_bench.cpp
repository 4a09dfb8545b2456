// Downloads a 2 GiB model file from the local file server (tests/fixtures/file_server.py) twice: once
// with `curl -o`, once through the download worker (ranged client, buffered writes, SHA-256 as the bytes
// arrive, the header's architecture, installed-model row). The file starts with a model's GGUF header
// (a vocabulary of 150,000 tokens and 300 tensor records, as gguf_bench reads; 0 tokens: no header).
// Prints both wall times, our share of curl's throughput, and the time from the last byte on disk to
// the row showing "completed".
//
// Usage: download_bench [size in MiB, default 2048] [rounds, default 2] [vocabulary, default 150000]
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "base/sha256.h"
#include "base/time.h"
#include "db/database.h"
#include "download/download_manager.h"
#include "download/worker.h"
#include "platform/process.h"
#include "support/gguf_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace varno;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

struct Server {
  platform::Child child;
  int port = 0;
};

Server start_server(const fs::path& root) {
  platform::SpawnOptions o;
  o.program = "python3";
  o.args = {std::string(VARNO_SOURCE_DIR) + "/tests/fixtures/file_server.py", root.string()};
  o.pipe_stderr = false;
  Server s{platform::Child::spawn(o)};
  auto out = s.child.take_stdout();
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[32];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  s.port = std::stoi(line);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 2048;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 2;
  const std::size_t vocabulary = argc > 3 ? std::stoull(argv[3]) : 150000;
  const std::uint64_t size = mib << 20;

  const fs::path work = fs::temp_directory_path() / ("varno-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "served");
  fs::create_directories(work / "models");
  const fs::path source = work / "served" / "model.bin";
  {
    // A generated (not sparse) file, so the server reads real pages.
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string header;
    if (vocabulary != 0) {
      const testing::GgufWriter model = testing::gguf_model_writer(vocabulary, 300);
      header = model.bytes().substr(0, model.header_size());
    }
    if (header.size() > size) return 1;
    std::string block(1 << 20, '\0');
    for (std::uint64_t i = 0; i < mib; ++i) {
      for (size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(i * 31 + j);
      // The header over the first blocks.
      const std::uint64_t at = i << 20;
      if (at < header.size())
        header.copy(block.data(), std::min<std::uint64_t>(block.size(), header.size() - at), at);
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
    }
    ::fdatasync(fd);  // its write-back would otherwise slow down whichever download runs first
    ::close(fd);
  }
  const std::string digest = sha256_file(source);  // also warms the page cache
  Server server = start_server(work / "served");
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/model.bin";
  std::printf("file: %llu MiB, GGUF header of %zu tokens, server: %s\n", static_cast<unsigned long long>(mib),
              vocabulary, url.c_str());

  auto db = Database::open_file(work / "varno.db");
  auto manager = DownloadManager::create();
  Runtime rt(2);

  double best_curl = 1e9, best_ours = 1e9, best_tail = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const fs::path curl_out = work / "curl.out";
    fs::remove(curl_out);
    auto t0 = Clock::now();
    auto curl = platform::run_to_end({"curl", {"-s", "-o", curl_out.string(), url}, {}, false, false, {}},
                                     std::chrono::minutes(10));
    const double curl_s = seconds_since(t0);
    if (curl.exit_status != 0 || size_of(curl_out) != size) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    fs::remove(curl_out);

    DownloadRecord row;
    row.id = "bench-" + std::to_string(round);
    row.model_id = "bench/model";
    row.quant_label = "Q" + std::to_string(round);
    row.url = url;
    row.target_path = (work / "models" / ("model-" + std::to_string(round) + ".gguf")).string();
    row.total_bytes = size;
    row.sha256_expected = digest;
    row.status = DownloadStatus::active;
    row.started_at = row.updated_at = now_utc();
    db->upsert_download(row);

    // Watches the file for the moment its last byte is on disk.
    std::atomic<bool> done{false};
    Clock::time_point last_byte{};
    std::thread watch([&] {
      while (!done) {
        if (size_of(row.target_path) >= size) {
          last_byte = Clock::now();
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    t0 = Clock::now();
    rt.block_on(run_download(rt, row.id, manager, db, false));
    const auto finished = Clock::now();
    done = true;
    watch.join();
    const double ours_s = std::chrono::duration<double>(finished - t0).count();
    const auto status = db->get_download(row.id)->status;
    if (status != DownloadStatus::completed) {
      std::fprintf(stderr, "download ended %s\n", std::string(download_status_text(status)).c_str());
      return 1;
    }
    const auto installed = db->find_installed_by_path(row.target_path);
    if (vocabulary != 0 && (!installed || installed->architecture != "llama")) {
      std::fprintf(stderr, "the installed model's architecture was not read\n");
      return 1;
    }
    const double tail_s = std::chrono::duration<double>(finished - last_byte).count();
    fs::remove(row.target_path);

    std::printf(
        "round %d: curl -o %.3f s (%.0f MiB/s), ours %.3f s (%.0f MiB/s), last byte to completed %.1f ms "
        "(%.2f%% of ours)\n",
        round + 1, curl_s, mib / curl_s, ours_s, mib / ours_s, tail_s * 1000, 100.0 * tail_s / ours_s);
    best_curl = std::min(best_curl, curl_s);
    best_ours = std::min(best_ours, ours_s);
    best_tail = std::min(best_tail, tail_s);
  }

  auto t0 = Clock::now();
  sha256_file(source);
  const double rehash_s = seconds_since(t0);
  std::printf(
      "best: ours/curl throughput %.2f (target >= 0.90); verification %.2f%% of our wall time "
      "(target < 5%%); hashing the whole file again would take %.3f s\n",
      best_curl / best_ours, 100.0 * best_tail / best_ours, rehash_s);

  server.child.kill();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
