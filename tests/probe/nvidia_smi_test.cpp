/*
 * Feeds literal CSV text to the nvidia-smi parser and its column helpers without starting a
 * process. A line becomes a card only if it has at least eleven columns and a compute capability
 * of 5.0 or more. Once a line is accepted, a field that does not convert becomes zero or absent,
 * or has its bad bytes replaced, and the card is kept.
 */
#include "probe/nvidia_smi.h"

#include <gtest/gtest.h>

namespace varno {
namespace {

constexpr uint64_t kMiB = 1'048'576;
constexpr const char* kTestCard = "Test Card, 24564, 23000, 1200, 3, 45, 30.5, 210, 10501, 551.86, 8.9";

TEST(NvidiaSmiCsv, ReadsARecordedLine) {
  const auto gpus = parse_nvidia_smi_csv(std::string(kTestCard) + "\n");
  ASSERT_EQ(gpus.size(), 1u);
  GpuInfo expected;
  expected.name = "Test Card";
  expected.architecture = "Ada Lovelace";
  expected.compute_capability = "8.9";
  expected.driver_version = "551.86";
  expected.total_vram_bytes = 24564 * kMiB;
  // Free memory precedes used memory in the line, but telemetry holds used first, so 1200 and
  // 23000 swap places.
  expected.telemetry = {1200 * kMiB, 23000 * kMiB, 3.0f, 45.0f, 30.5f, 210, 10501};
  EXPECT_EQ(gpus[0], expected);
}

TEST(NvidiaSmiCsv, LinesAndColumns) {
  // An empty capability still makes eleven columns, so that line is dropped for its value and not
  // for its length. The padded case counts 2: lines of blanks are skipped, a carriage return is
  // trimmed, and the last line needs no newline.
  struct Case {
    const char* label;
    std::string csv;
    size_t count;
  } cases[] = {
      {"ten columns", "Test Card, 24564, 23000, 1200, 3, 45, 30.5, 210, 10501, 551.86\n", 0},
      {"capability 3.5", "Old, 4096, 4000, 96, 0, 30, 10, 500, 2000, 470.1, 3.5\n", 0},
      {"capability 4.9", "Old, 4096, 4000, 96, 0, 30, 10, 500, 2000, 470.1, 4.9\n", 0},
      {"capability 5.0", "Old, 4096, 4000, 96, 0, 30, 10, 500, 2000, 470.1, 5.0\n", 1},
      {"capability not a number", "Odd, 4096, 4000, 96, 0, 30, 10, 500, 2000, 470.1, [N/A]\n", 0},
      {"empty capability", "Odd, 4096, 4000, 96, 0, 30, 10, 500, 2000, 470.1,\n", 0},
      {"blank lines, CRLF and padding", "\r\n   \n  " + std::string(kTestCard) + "  \r\n\n" + kTestCard, 2},
      {"twelve columns", std::string(kTestCard) + ", extra\n", 1},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_nvidia_smi_csv(c.csv).size(), c.count) << c.label;
}

TEST(NvidiaSmiCsv, FieldsThatDoNotConvertBecomeZeroOrAbsent) {
  const auto gpus = parse_nvidia_smi_csv(
      "Card \xFF, [N/A], -5, 12.5, N/A, +45.5, [N/A], 4294967296, +7001, , 8\n"
      "Blackwell, 1, 1, 1, 1, 1, 1, 1, 1, 1, 12.0\n"
      "Signed, 1, 1, 1, 1, 1, 1, 1, 1, 1, +7.x\n");
  ASSERT_EQ(gpus.size(), 3u);
  const auto& g = gpus[0];
  // The invalid byte becomes U+FFFD and the rest of the name stays.
  EXPECT_EQ(g.name, "Card \xEF\xBF\xBD");
  EXPECT_EQ(g.total_vram_bytes, 0u);
  EXPECT_EQ(g.telemetry.vram_free_bytes, 0u);
  EXPECT_EQ(g.telemetry.vram_used_bytes, 0u);
  EXPECT_EQ(g.telemetry.utilization_percent, 0.0f);
  EXPECT_EQ(g.telemetry.temperature_c, 45.5f);
  EXPECT_EQ(g.telemetry.power_watts, 0.0f);
  // 4294967296 is 2^32, one more than 32 bits can hold, and becomes 0 instead of being cut to its
  // low bits or to the maximum.
  EXPECT_EQ(g.telemetry.core_clock_mhz, 0u);
  EXPECT_EQ(g.telemetry.mem_clock_mhz, 7001u);
  EXPECT_EQ(g.driver_version, std::nullopt);
  // A bare "8" passes the minimum, but without a minor number no architecture is named, although
  // 8.0 would be Ampere.
  EXPECT_EQ(g.compute_capability, "8");
  EXPECT_EQ(g.architecture, std::nullopt);
  EXPECT_EQ(gpus[1].compute_capability, "12.0");
  EXPECT_EQ(gpus[1].architecture, std::nullopt);
  // The text is kept as it came; its leading 7 is enough to pass the minimum.
  EXPECT_EQ(gpus[2].compute_capability, "+7.x");
  EXPECT_EQ(gpus[2].architecture, std::nullopt);
}

TEST(NvidiaSmiCsv, NumberColumns) {
  // Each text goes through both helpers because their limits differ. A count of MiB must fit in 64
  // bits after multiplying by 2^20: 17592186044415 is 2^44 - 1 and fits, while one more gives 2^64
  // and becomes 0.
  struct Case {
    std::string text;
    uint64_t mib_bytes;
    uint32_t u32;
  } cases[] = {
      {"0", 0, 0},
      {"+42", 42 * kMiB, 42},
      {"4294967295", 4294967295ull * kMiB, 4294967295u},
      {"4294967296", 4294967296ull * kMiB, 0},
      {"17592186044415", 17592186044415ull * kMiB, 0},  // the largest count of MiB that fits in bytes
      {"17592186044416", 0, 0},
      {"", 0, 0},
      {"-1", 0, 0},
      {"++1", 0, 0},
      {"1.5", 0, 0},
      {"12 ", 0, 0},
      {"N/A", 0, 0},
  };
  for (const auto& c : cases) {
    // The helpers need the whole text to be a number, so "12 " fails; padding has to be trimmed
    // before they are called.
    const std::vector<std::string> cols{c.text};
    EXPECT_EQ(parse_mib_column(cols, 0), c.mib_bytes) << c.text;
    EXPECT_EQ(parse_u32_column(cols, 0), c.u32) << c.text;
  }
  // An index past the last column reads as 0, so a short row needs no check by the caller.
  EXPECT_EQ(parse_mib_column({"1"}, 1), 0u);
  EXPECT_EQ(parse_u32_column({"1"}, 1), 0u);
}

}  // namespace
}  // namespace varno
