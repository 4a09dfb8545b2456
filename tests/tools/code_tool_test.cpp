/*
 * Runs short Python programs through code_tool and compares the text and the ok flag that come
 * back. Each test calls run(), which waits for the coroutine on a runtime of its own, with ws as
 * the program's folder. The fixture also points TMPDIR at a private folder and counts the script
 * files there before and after a test, so a script left behind fails it.
 */
#include "tools/code_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/process_watch.h"
#include "support/temp_home.h"
#include "tool_support.h"

namespace fs = std::filesystem;

namespace varno {
namespace {

using testing::run_sync;

bool have_python() {
  return std::system("python3 --version >/dev/null 2>&1") == 0;
}

// temp_directory_path reads TMPDIR at each call, so the count is for whichever folder is set at
// that moment.
size_t leftover_scripts() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("varno-code-")) ++n;
  }
  return n;
}

class CodeTool : public ::testing::Test {
 protected:
  // Scripts go to the temporary folder: each test gets its own, so tests running at the same time
  // never see each other's scripts.
  void SetUp() override {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir = old;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    ctx.workspace = ws.path();
    // Counted only after TMPDIR is set, so it covers the same folder that TearDown counts again.
    before = leftover_scripts();
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too, when no starting count was taken.
    if (have_python()) {
      EXPECT_EQ(leftover_scripts(), before);
    }
    if (old_tmpdir) {
      setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  ToolResult run(const std::string& source, std::chrono::milliseconds limit = std::chrono::seconds(30),
                 const std::string& language = "python") {
    return run_sync(code_tool(language, source, ctx, limit));
  }

  testing::TempDir tmp;
  testing::TempDir ws;
  ToolContext ctx;
  size_t before = 0;
  std::optional<std::string> old_tmpdir;
};

// An exit code of 3 still gives ok: the flag tells that the program ran to its end, not that it
// succeeded. Whitespace at the end is trimmed, and a stream left empty adds no lines.
TEST_F(CodeTool, ComposesOutputAndExitCode) {
  struct Case {
    const char* source;
    const char* want;
  };
  const Case cases[] = {
      {"print('hi')", "hi\n[exit code 0]"},
      {"import sys; sys.exit(3)", "[exit code 3]"},
      {"import sys; sys.stderr.write('oops  \\n')", "[stderr]\noops\n[exit code 0]"},
      {"print('  \\n\\n   ')", "[exit code 0]"},
      {"import sys; print(repr(sys.stdin.read()))", "''\n[exit code 0]"},
      {"import os; print(os.path.basename(os.getcwd()) == os.path.basename(%WS%))", "True\n[exit code 0]"},
      {"import sys; sys.stdout.buffer.write(b'a\\xffb')", "a\ufffdb\n[exit code 0]"},
  };
  for (const auto& c : cases) {
    std::string source = c.source;
    if (auto at = source.find("%WS%"); at != std::string::npos) {
      source.replace(at, 4, "'" + fs::canonical(ws.path()).string() + "'");
    }
    ToolResult r = run(source);
    EXPECT_TRUE(r.ok) << c.source;
    EXPECT_EQ(r.text, c.want) << c.source;
  }
}

TEST_F(CodeTool, CapsOutputAtSixtyFourKiB) {
  // Output of exactly 65536 bytes already carries the marker. Each stream has its own cap, and
  // exit code 0 after 10,000,000 bytes shows that the program could write on past it.
  ToolResult exact = run("import sys; sys.stdout.write('x' * 65536)");
  EXPECT_EQ(exact.text, std::string(65536, 'x') + "\n[stdout truncated]\n[exit code 0]");
  ToolResult big = run("import sys; sys.stdout.write('y' * 10_000_000); sys.stderr.write('e' * 70000)");
  EXPECT_EQ(big.text, std::string(65536, 'y') + "\n[stdout truncated]\n[stderr]\n" + std::string(65536, 'e') +
                          "\n[stderr truncated]\n[exit code 0]");
}

TEST_F(CodeTool, LanguageWorkspaceAndTimeout) {
  for (const char* lang : {"Python", "PYTHON3", "python3"})
    EXPECT_TRUE(run("pass", std::chrono::seconds(30), lang).ok);
  for (const char* lang : {"py", "python 3"}) {
    EXPECT_EQ(run("pass", std::chrono::seconds(30), lang).text,
              std::string("unsupported language '") + lang + "'; only python is supported in v1");
  }
  ToolResult slow = run("while True: pass", std::chrono::milliseconds(1500));
  EXPECT_FALSE(slow.ok);
  // The wording is fixed: it reads 30s for this limit of 1500 ms too.
  EXPECT_EQ(slow.text, "code execution timed out after 30s");

  ctx.workspace = ws.path() / "gone";
  EXPECT_TRUE(run("pass").text.starts_with("workspace folder is unavailable: "));
}

TEST_F(CodeTool, NoProcessOfTheRunOutlivesIt) {
  // A daemon in a session of its own (out of reach of a process-group kill) ends with the run: when the
  // program ends, and at the time limit.
  const std::string daemon =
      "import os, time\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    os.setsid()\n"
      "    time.sleep(60)\n"
      "    os._exit(0)\n"
      "open('daemon.pid', 'w').write(str(pid))\n";
  struct Case {
    const char* tail;
    std::chrono::milliseconds limit;
    bool ok;
  } cases[] = {{"print('left')\n", std::chrono::seconds(30), true},
               {"while True: pass\n", std::chrono::seconds(8), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    ToolResult r = run(daemon + c.tail, c.limit);
    EXPECT_EQ(r.ok, c.ok) << r.text;
    const auto pid_file = ws.path() / "daemon.pid";
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    // Left alone the daemon would sleep for 60 s. The runs take about 8 s at most, so its end
    // within 5 s more comes from the kill, not from its own exit.
    EXPECT_TRUE(testing::wait_process_gone(std::stoi(testing::read_file(pid_file)), std::chrono::seconds(5)));
    // Otherwise the next case could find the pid of this one.
    std::filesystem::remove(pid_file);
  }
}

TEST_F(CodeTool, MissingInterpreterIsALaunchFailure) {
  const char* old = std::getenv("PATH");
  // Copied, because setenv may invalidate the pointer getenv gave.
  std::string saved = old ? old : "";
  ::setenv("PATH", ws.path().c_str(), 1);
  EXPECT_EQ(find_python(), "python3");
  ToolResult r = run("print(1)");
  ::setenv("PATH", saved.c_str(), 1);
  // PATH is back before these checks, as TearDown looks for python3 through it.
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("failed to launch python3: ")) << r.text;
}

}  // namespace
}  // namespace varno
