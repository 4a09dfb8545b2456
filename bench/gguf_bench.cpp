// Reading a model-sized GGUF header: a vocabulary of 150,000 tokens (strings, FLOAT32 scores, INT32 token
// types) and 300 tensor records, from a file in the page cache and from memory; and, as a program meets it
// between two reads of a file, after the C library has given its free memory back to the kernel
// (malloc_trim, untimed), for that header and for one of 240,000 tokens. Target: under 15 ms a read.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "gguf/gguf.h"
#include "support/gguf_writer.h"

namespace {

std::filesystem::path g_dir;
std::filesystem::path g_file;
std::filesystem::path g_large_file;
std::string g_bytes;

void prepare() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "varno-gguf-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  g_dir = tmpl;
  g_file = g_dir / "model.gguf";
  varno::testing::GgufWriter w = varno::testing::gguf_model_writer(150000, 300);
  w.tensor_data(std::string(8 << 20, '\0'));
  w.write(g_file);
  g_bytes = w.bytes().substr(0, w.header_size());
  std::cout << "header: " << w.header_size() << " bytes, file: " << std::filesystem::file_size(g_file)
            << " bytes\n";
  varno::read_gguf_header(g_file);  // brings the file into the page cache

  g_large_file = g_dir / "large.gguf";
  varno::testing::GgufWriter large = varno::testing::gguf_model_writer(240000, 300);
  large.tensor_data(std::string(1 << 20, '\0'));
  large.write(g_large_file);
  std::cout << "large header: " << large.header_size() << " bytes\n";
  varno::read_gguf_header(g_large_file);
}

void BM_ReadGgufHeaderFromFile(benchmark::State& state) {
  for (auto _ : state) {
    varno::GgufFile f = varno::read_gguf_header(g_file);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ReadGgufHeaderFromFile)->Unit(benchmark::kMillisecond);

void read_after_trim(benchmark::State& state, const std::filesystem::path& file) {
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);
    state.ResumeTiming();
    varno::GgufFile f = varno::read_gguf_header(file);
    benchmark::DoNotOptimize(f);
  }
}

void BM_ReadGgufHeaderFromFileAfterTrim(benchmark::State& state) {
  read_after_trim(state, g_file);
}
BENCHMARK(BM_ReadGgufHeaderFromFileAfterTrim)->Unit(benchmark::kMillisecond);

void BM_ReadLargeGgufHeaderFromFileAfterTrim(benchmark::State& state) {
  read_after_trim(state, g_large_file);
}
BENCHMARK(BM_ReadLargeGgufHeaderFromFileAfterTrim)->Unit(benchmark::kMillisecond);

void BM_ParseGgufHeaderFromMemory(benchmark::State& state) {
  for (auto _ : state) {
    varno::GgufFile f = varno::parse_gguf_header(g_bytes);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ParseGgufHeaderFromMemory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  prepare();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  return 0;
}
