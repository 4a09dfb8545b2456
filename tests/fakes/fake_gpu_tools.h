// Test doubles for the GPU probe's two sources, both real: the stand-in management library (a shared
// library loaded by path) and the stand-in `nvidia-smi` (a script put first on PATH). Each object sets
// the environment it needs for its lifetime and restores it afterwards. One test thread only.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace varno::testing {

// Sets (or, with nothing, unsets) one environment variable; restores the old value on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fixture of one card: "Fake RTX 4090", compute capability 8.9, 24 GiB of video memory of which
// 20 GiB are free, with live figures (37 % busy, 45 degrees, 1.5 W, clocks 210 and 10501 MHz).
nlohmann::json one_gpu_fixture();

// The stand-in management library answering from `fixture` (format in fake_nvml.cpp).
class FakeNvml {
 public:
  explicit FakeNvml(const nlohmann::json& fixture);

  // The path to load.
  static std::string library();
  // How often init and shutdown were called so far.
  int init_calls() const;
  int shutdown_calls() const;

 private:
  TempDir dir_;
  ScopedEnv fixture_env_;
  ScopedEnv log_env_;
};

// The stand-in `nvidia-smi` first on PATH, printing `output` and ending with `exit_status`, or never
// ending when `hang` is set.
class FakeNvidiaSmi {
 public:
  explicit FakeNvidiaSmi(const std::string& output, int exit_status = 0, bool hang = false);

  bool was_started() const;
  // The arguments of the last run, one each.
  std::vector<std::string> recorded_args() const;

 private:
  TempDir dir_;
  ScopedEnv path_env_;
  ScopedEnv output_env_;
  ScopedEnv args_env_;
  ScopedEnv exit_env_;
  ScopedEnv hang_env_;
};

// PATH holding only an empty folder, so no `nvidia-smi` is found, and no library override.
class NoGpuTools {
 public:
  NoGpuTools();

 private:
  TempDir dir_;
  ScopedEnv path_env_;
  ScopedEnv library_env_;
};

}  // namespace varno::testing
