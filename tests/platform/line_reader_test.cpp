#include "platform/line_reader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace varno::platform {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

Lines split(std::string_view input, size_t max_line, bool byte_by_byte) {
  Lines lines;
  LineSplitter splitter(max_line);
  auto collect = [&](std::string line) { lines.push_back(std::move(line)); };
  if (byte_by_byte) {
    for (char c : input) splitter.feed(std::string_view(&c, 1), collect);
  } else {
    splitter.feed(input, collect);
  }
  splitter.finish(collect);
  return lines;
}

TEST(LineSplitter, SplitsCutsAndRepairs) {
  struct Case {
    std::string input;
    size_t max_line;
    Lines lines;
  } cases[] = {
      {"a\nb\r\nc", 100, {"a", "b", "c"}},
      {"\n\r\n\n", 100, {"", "", ""}},
      {"a\rb\r\r\n", 100, {"a\rb\r"}},  // only the one CR right before LF goes
      {"", 100, {}},
      {"ok\xff\xfe!\n\xc3\n", 100, {"ok\xEF\xBF\xBD\xEF\xBF\xBD!", "\xEF\xBF\xBD"}},
      // Lines over the bound are cut and the rest up to LF dropped.
      {"abcdefgh\nxy\n", 4, {"abcd", "xy"}},
      {"abcd\r\nabcde\r\n", 4, {"abcd", "abcd"}},
      {"abcde", 4, {"abcd"}},
      {"abc\r\r\n", 4, {"abc\r"}},
      // A cut never splits a character: the euro sign would straddle the bound.
      {"abc\xE2\x82\xAC\n", 4, {"abc"}},
      {"ab\xE2\x82\xAC\n", 5, {"ab\xE2\x82\xAC"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.input, c.max_line, false), c.lines) << c.input;
    EXPECT_EQ(split(c.input, c.max_line, true), c.lines) << "byte by byte: " << c.input;
  }
}

TEST(LineSplitter, LongLinesCostBoundedMemory) {
  Lines lines;
  LineSplitter splitter(1024);
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) splitter.feed(chunk, [&](std::string l) { lines.push_back(std::move(l)); });
  splitter.feed("\nnext\n", [&](std::string l) { lines.push_back(std::move(l)); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(1024, 'x'));
  EXPECT_EQ(lines[1], "next");
}

// Lines collected from the reader thread.
struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  Lines lines;

  LineSplitter::Callback callback() {
    return [this](std::string line) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
      cv.notify_all();
    };
  }
  bool wait_for_count(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return lines.size() >= n; });
  }
};

SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

TEST(LineReader, ReadsAChildsOutputToTheEnd) {
  auto child = Child::spawn(shell("printf 'one\\r\\ntwo\\n'; printf 'bad \\377\\n' >&2; printf 'last'"));
  Collected out, err;
  LineReader out_reader(child.take_stdout(), out.callback());
  LineReader err_reader(child.take_stderr(), err.callback());
  out_reader.join();
  err_reader.join();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(out.lines, (Lines{"one", "two", "last"}));
  EXPECT_EQ(err.lines, (Lines{"bad \xEF\xBF\xBD"}));
}

TEST(LineReader, StopDoesNotWaitForAWriterThatKeepsThePipe) {
  auto child = Child::spawn(shell("echo one; exec sleep 60"));
  Collected out;
  {
    LineReader reader(child.take_stdout(), out.callback());
    ASSERT_TRUE(out.wait_for_count(1));
  }  // the destructor stops the reader while the child still holds the pipe
  EXPECT_EQ(out.lines, (Lines{"one"}));
  child.kill();
}

// Its end is awaited while the writer holds the pipe, under any limit (one past what the clock holds too).
TEST(LineReader, WaitsForItsEndUnderAnyLimit) {
  auto child = Child::spawn(shell("echo one; sleep 0.3"));
  Collected out;
  LineReader reader(child.take_stdout(), out.callback());
  EXPECT_FALSE(reader.wait_for_end(20ms));
  EXPECT_TRUE(reader.wait_for_end(std::chrono::milliseconds::max()));
  EXPECT_EQ(out.lines, (Lines{"one"}));
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace varno::platform
