// The live hardware stream: what one sample reads from the stand-in management library, the event text,
// and the schedule of a stream against a recording writer.
#include "probe/hardware_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "fakes/fake_gpu_tools.h"

namespace varno {
namespace {

using nlohmann::json;
using testing::FakeNvml;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

json device() {
  return {{"name", "Fake"},       {"cc", {8, 9}},        {"memory", {24'000, 20'000, 4'000}},
          {"utilization", 37},    {"temperature", 45},   {"powerMw", 1500},
          {"clockGraphics", 210}, {"clockMemory", 10501}};
}

json with(json d, const char* key, json value) {
  d[key] = std::move(value);
  return d;
}

TEST(HardwareSample, FromDeviceZero) {
  struct {
    const char* name;
    json fixture;
    std::optional<GpuTelemetry> sample;
  } cases[] = {
      {"every reading",
       {{"devices", {device()}}},
       GpuTelemetry{4'000, 20'000, 37.0f, 45.0f, 1.5f, 210, 10501}},
      {"old card, no filter",
       {{"devices", {with(device(), "cc", {3, 5})}}},
       GpuTelemetry{4'000, 20'000, 37.0f, 45.0f, 1.5f, 210, 10501}},
      {"temperature unreadable",
       {{"devices", {with(device(), "temperature", nullptr)}}},
       GpuTelemetry{4'000, 20'000, 37.0f, 0.0f, 1.5f, 210, 10501}},
      {"memory unreadable", {{"devices", {with(device(), "memory", nullptr)}}}, std::nullopt},
      {"no device handle", {{"devices", {with(device(), "handle", false)}}}, std::nullopt},
      {"no devices", {{"devices", json::array()}}, std::nullopt},
      {"init fails", {{"init", 3}, {"devices", {device()}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNvml nvml(c.fixture);
    EXPECT_EQ(sample_primary_gpu(FakeNvml::library()), c.sample);
    EXPECT_EQ(nvml.init_calls(), 1);
    // Shut down whenever init succeeded, also when the device or its memory could not be read.
    EXPECT_EQ(nvml.shutdown_calls(), c.fixture.contains("init") ? 0 : 1);
  }
  EXPECT_EQ(sample_primary_gpu("/nonexistent/libnvidia-ml.so.1"), std::nullopt);
}

TEST(HardwareSample, EventText) {
  EXPECT_EQ(hardware_stream_event(std::nullopt), "data: null\n\n");
  EXPECT_EQ(hardware_stream_event(GpuTelemetry{4'000, 20'000, 37.0f, 45.5f, 1.5f, 210, 10501}),
            "data: {\"vramUsedBytes\":4000,\"vramFreeBytes\":20000,\"utilizationPercent\":37.0,"
            "\"temperatureC\":45.5,\"powerWatts\":1.5,\"coreClockMhz\":210,\"memClockMhz\":10501}\n\n");
}

// Records every chunk with its time; the client "leaves" after `limit` chunks. The first send can stall
// the worker, as a slow sample would.
class RecordingWriter : public http::StreamWriter {
 public:
  explicit RecordingWriter(size_t limit, Clock::duration first_stall = {})
      : limit_(limit), stall_(first_stall) {}

  boost::asio::awaitable<bool> send(std::string chunk) override {
    chunks.push_back(std::move(chunk));
    times.push_back(Clock::now());
    if (chunks.size() == 1) std::this_thread::sleep_for(stall_);
    co_return close_after_limit || chunks.size() < limit_;
  }
  bool closed() const override { return chunks.size() >= limit_ && close_after_limit; }

  std::vector<std::string> chunks;
  std::vector<Clock::time_point> times;
  bool close_after_limit = false;

 private:
  size_t limit_;
  Clock::duration stall_;
};

// Runs one stream until it returns; false when it had not returned by `limit`.
bool run_stream(RecordingWriter& out, HardwareStreamOptions options, Clock::duration limit = 20s) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, poll_hardware_stream(out, std::move(options)),
                        [&](std::exception_ptr) { done = true; });
  io.run_for(limit);
  return done;
}

TEST(HardwareStreamSchedule, FirstEventAtOnceAndEndsWhenTheClientLeaves) {
  FakeNvml nvml(json{{"devices", {device()}}});
  RecordingWriter out(1);
  HardwareStreamOptions options{FakeNvml::library(), std::chrono::hours(1)};
  // With an hour's period only an immediate first tick lets the stream finish.
  ASSERT_TRUE(run_stream(out, options));
  ASSERT_EQ(out.chunks.size(), 1u);
  EXPECT_EQ(out.chunks[0],
            hardware_stream_event(GpuTelemetry{4'000, 20'000, 37.0f, 45.0f, 1.5f, 210, 10501}));
  EXPECT_EQ(nvml.init_calls(), 1);
  EXPECT_EQ(nvml.shutdown_calls(), 1);
}

TEST(HardwareStreamSchedule, FixedScheduleCatchesUpAfterAStall) {
  const auto period = 300ms;
  // The first send stalls 3.9 periods: ticks 1 to 3 are overdue and follow at once; tick 4 keeps its slot
  // at 1200 ms (a schedule restarted after the stall would put it near 1470 ms).
  RecordingWriter out(6, 1170ms);
  const auto start = Clock::now();
  ASSERT_TRUE(run_stream(out, {"/nonexistent/libnvidia-ml.so.1", period}));
  ASSERT_EQ(out.chunks.size(), 6u);
  for (const auto& c : out.chunks) EXPECT_EQ(c, "data: null\n\n");
  for (size_t i = 0; i < out.times.size(); ++i) {
    // Never before its slot on the schedule that began with the stream.
    EXPECT_GE(out.times[i] - start, period * static_cast<int>(i) - 5ms) << i;
  }
  EXPECT_LT(out.times[3] - out.times[1], period) << "overdue ticks waited";
  EXPECT_LT(out.times[4] - start, 1335ms) << "the schedule moved";
}

TEST(HardwareStreamSchedule, StopsAtTheNextTickOnceClosed) {
  RecordingWriter out(2);
  out.close_after_limit = true;  // closed() turns true, send would still report success
  ASSERT_TRUE(run_stream(out, {"/nonexistent/libnvidia-ml.so.1", 10ms}));
  EXPECT_EQ(out.chunks.size(), 2u);
}

TEST(HardwareStreamRoute, EventStreamHeaders) {
  const auto res = get_hardware_stream(AppState{}, http::Request{});
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(res.headers.get("Cache-Control"), "no-cache");
  EXPECT_TRUE(static_cast<bool>(res.stream));
}

}  // namespace
}  // namespace varno
