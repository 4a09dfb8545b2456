/*
 * Starts real child processes and checks what a caller of Child and run_to_end sees: exit
 * statuses, arguments, environment, streams, inherited state, and how far a kill reaches. The
 * Process cases build their options through command or shell, which put the suite's parameter into
 * guarded, so the same expectations hold in both modes. The Guard cases set guarded themselves and
 * cover what only a guard provides: ending descendants that left the process group, and a
 * descriptor that signals its end.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/error.h"
#include "support/process_watch.h"
#include "support/temp_home.h"

namespace varno::platform {
namespace {

using namespace std::chrono_literals;

// Every case runs both plainly and under a guard: the guard must not change what a caller sees.
class Process : public ::testing::TestWithParam<bool> {
 protected:
  SpawnOptions command(std::filesystem::path program, std::vector<std::string> args = {}) const {
    SpawnOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.guarded = GetParam();
    return options;
  }
  // The whole script travels as the single argument after -c, so only the child shell interprets
  // it.
  SpawnOptions shell(std::string script) const { return command("/bin/sh", {"-c", std::move(script)}); }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool process_gone(pid_t pid) {
  return !testing::process_alive(pid);
}

TEST_P(Process, ChildReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    // A child ended by a signal reports 128 plus the signal number, as shells do: SIGTERM is 15,
    // so 143.
    int status;
  } cases[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    auto child = Child::spawn(shell(c.script));
    EXPECT_EQ(child.wait(), c.status) << c.script;
    // The system hands out a child's status only once, so this second answer has to come from what
    // the first wait kept.
    EXPECT_EQ(child.try_wait(), c.status) << "the status stays after reaping: " << c.script;
  }
}

TEST_P(Process, ChildPassesArgumentsVerbatimAndFindsBareNamesOnPath) {
  const std::vector<std::string> args = {"a b", "$HOME", "; rm -rf /", "'\"", ""};
  // The tool receives a backslash and an n and turns them into a newline itself. It reuses its
  // format for each argument, so five arguments give five lines, the empty last one as "[]".
  auto options = command("printf", {"[%s]\\n"});
  options.args.insert(options.args.end(), args.begin(), args.end());
  const auto run = run_to_end(options, 10s);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "[a b]\n[$HOME]\n[; rm -rf /]\n['\"]\n[]\n");
}

TEST_P(Process, ChildStartFailuresNameTheProgramAndTheSystemText) {
  // The first name has a slash and is taken as a path; the second is bare and is searched for on
  // PATH. Both must end in the same system text.
  for (const char* program : {"/nonexistent/varno-no-such-tool", "varno-no-such-tool-on-path"}) {
    try {
      Child::spawn(command(program));
      FAIL() << program;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(program));
      EXPECT_THAT(e.what(), ::testing::HasSubstr("No such file or directory"));
    }
  }
  // A file that is not executable.
  testing::TempDir dir;
  // This file exists, so the start fails on the missing execute right and not on the lookup.
  testing::write_file(dir.path() / "plain.txt", "text");
  EXPECT_THROW(Child::spawn(command(dir.path() / "plain.txt")), Error);
}

TEST_P(Process, ChildStdinIsEmptyAndEnvironmentAndFolderApply) {
  testing::TempDir dir;
  // These go into the test process's own environment, which the child starts from, and are unset
  // after the run so that later tests do not see them.
  setenv("VARNO_TEST_KEPT", "kept", 1);
  setenv("VARNO_TEST_REPLACED", "old", 1);
  setenv("VARNO_TEST_DROPPED", "dropped", 1);
  setenv("VARNO_TEST_DROPPED_NOT", "kept too", 1);
  setenv("VARNO_TEST_DROPPED_AND_GIVEN", "old", 1);
  auto options = shell(
      "cat; echo \"$VARNO_TEST_KEPT $VARNO_TEST_REPLACED $VARNO_TEST_NEW [${VARNO_TEST_DROPPED-unset}]"
      " $VARNO_TEST_DROPPED_NOT $VARNO_TEST_DROPPED_AND_GIVEN\"; pwd");
  // Only the first equals sign separates name and value, so VARNO_TEST_NEW holds "x=y".
  options.extra_env = {"VARNO_TEST_REPLACED=new", "VARNO_TEST_NEW=x=y", "VARNO_TEST_DROPPED_AND_GIVEN=given"};
  // A dropped name is matched whole; a name that is also given keeps the given entry.
  options.dropped_env = {"VARNO_TEST_DROPPED", "VARNO_TEST_DROPPED_AND_GIVEN", "VARNO_TEST_DROPPED_N"};
  options.working_dir = dir.path();
  const auto run = run_to_end(options, 10s);
  for (const char* name : {"VARNO_TEST_KEPT", "VARNO_TEST_REPLACED", "VARNO_TEST_DROPPED",
                           "VARNO_TEST_DROPPED_NOT", "VARNO_TEST_DROPPED_AND_GIVEN"}) {
    unsetenv(name);
  }
  EXPECT_FALSE(run.timed_out) << "stdin must be /dev/null, not the parent's";
  // The temporary path may itself run through a symlink, so it is resolved before being compared
  // with what pwd prints.
  EXPECT_EQ(run.out,
            "kept new x=y [unset] kept too given\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST_P(Process, ChildStartsWithDefaultSignalHandling) {
  // A server ignores SIGPIPE; its children must not inherit that through exec.
  struct sigaction ignore {
  }, old{};
  // Exec resets caught signals to their default but keeps ignored ones ignored, so SIG_IGN is the
  // setting that could leak into the child.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  const auto run = run_to_end(shell("kill -PIPE $$; echo survived"), 10s);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(run.exit_status, 128 + SIGPIPE);
  EXPECT_EQ(run.out, "");
}

TEST_P(Process, ChildUnpipedStreamsGoNowhere) {
  auto options = shell("echo out; echo err >&2");
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  auto child = Child::spawn(options);
  EXPECT_FALSE(child.take_stdout().valid());
  EXPECT_FALSE(child.take_stderr().valid());
  // The script's status is that of its last echo, which would fail on a closed descriptor. Zero
  // therefore shows that stderr was still open for writing.
  EXPECT_EQ(child.wait(), 0);
}

TEST_P(Process, ChildInheritsNoOtherDescriptor) {
  // A descriptor opened without close-on-exec, as a careless library (or a listening socket) might.
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 100);
  // F_DUPFD picks the lowest free number from 100 up and leaves close-on-exec off, so a leak would
  // show as an entry well apart from 0 to 3.
  ASSERT_GE(leaked, 100);
  const auto run = run_to_end(command("ls", {"-1", "/proc/self/fd"}), 10s);
  ::close(leaked);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // 0 to 2, plus the one ls opens to list the folder.
  std::set<std::string> fds;
  for (const auto& line : lines_of(run.out)) fds.insert(line);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST_P(Process, ChildKillReachesTheWholeGroup) {
  // A non-interactive shell runs its background jobs in its own process group, so the sleep
  // belongs to the group being killed. The final wait keeps the shell alive until then.
  auto child = Child::spawn(shell("sleep 60 & echo $!; wait"));
  // Read the grandchild's pid from the first line.
  UniqueFd out = child.take_stdout();
  std::string text;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') text.push_back(c);
  const pid_t grandchild = std::stoi(text);
  ASSERT_FALSE(process_gone(grandchild));

  // A wait that runs out returns nothing and leaves the child running; the status after the kill
  // below confirms it.
  EXPECT_EQ(child.wait_for(50ms), std::nullopt);
  child.kill();
  // try_wait does not block, so a status here means that kill had already seen the child end.
  EXPECT_EQ(child.try_wait(), 128 + SIGKILL);
  EXPECT_TRUE(testing::wait_process_gone(grandchild, 5s));
  child.kill();  // a second kill after reaping does nothing
}

TEST_P(Process, ChildMovedFromOwnsNothing) {
  auto child = Child::spawn(shell("exit 4"));
  Child other = std::move(child);
  EXPECT_EQ(child.pid(), -1);
  child.kill();
  // Status 4, and not 137, shows that kill on the moved-from object did not reach the process now
  // owned by other.
  EXPECT_EQ(other.wait_for(10s), 4);
}

TEST_P(Process, RunToEndReadsBothStreamsWithoutDeadlock) {
  // 300 KB to stderr before anything to stdout: far over a pipe's buffer, so a reader that drains
  // one stream at a time would hang here.
  const auto run = run_to_end(
      shell("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"), 20s);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, std::string(300000, 'o'));
  EXPECT_EQ(run.err, std::string(300000, 'e'));
}

TEST_P(Process, RunToEndKeepsAtMostTheBoundAndStillRunsToTheEnd) {
  // The last argument bounds what is kept: of 500000 zero bytes the first 1000 stay. The "done" on
  // stderr proves the script got past head.
  const auto run = run_to_end(shell("head -c 500000 /dev/zero; echo done >&2"), 20s, 1000);
  EXPECT_EQ(run.exit_status, 0) << "the rest must be read and dropped, not cut with a broken pipe";
  EXPECT_EQ(run.out, std::string(1000, '\0'));
  EXPECT_EQ(run.err, "done\n");
}

TEST_P(Process, RunToEndKillsTheGroupAtTheLimitAndKeepsEarlyOutput) {
  const auto start = std::chrono::steady_clock::now();
  // Both sleeps hold the output pipe, so killing only the shell would leave it open for 60
  // seconds. The 30 second check lies between that and the 300 ms limit, with room for a slow
  // machine.
  const auto run = run_to_end(shell("echo early; sleep 60 & sleep 60"), 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_status, 128 + SIGKILL);
  EXPECT_EQ(run.out, "early\n");
}

TEST_P(Process, RunToEndAStrayDescendantDoesNotHoldTheCall) {
  // The script ends at once, but its background sleep keeps the output pipe open.
  const auto start = std::chrono::steady_clock::now();
  const auto run = run_to_end(shell("sleep 60 & echo done; exit 2"), 60s);
  // Waiting for end of file on the pipe would take the full 60 seconds; finishing well before that
  // shows that the script's own end is what counts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "done\n");
}

TEST_P(Process, RunToEndStartFailureThrows) {
  EXPECT_THROW(run_to_end(command("/nonexistent/tool"), 1s), Error);
}

// Reads the first line of `fd` as a pid.
pid_t first_line_pid(int fd) {
  // One byte per read takes nothing past the newline. If the pipe ends before any text arrives,
  // std::stoi throws.
  std::string text;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') text.push_back(c);
  return std::stoi(text);
}

TEST(Guard, EndsADescendantThatLeftTheSessionAtKillAndAtTheEnd) {
  // setsid puts the sleep in a session and process group of its own, out of reach of a group kill.
  for (bool kill_first : {true, false}) {
    SCOPED_TRACE(kill_first ? "kill" : "program ends");
    SpawnOptions options;
    options.program = "/bin/sh";
    // The first script stays in wait so that the kill finds it running; the second exits with 5
    // and leaves the sleep behind. A background setsid is no group leader, so it becomes the sleep
    // without forking and $! is the sleep's own pid.
    options.args = {"-c",
                    kill_first ? "setsid sleep 60 & echo $!; wait" : "setsid sleep 60 & echo $!; exit 5"};
    options.guarded = true;
    auto child = Child::spawn(options);
    UniqueFd out = child.take_stdout();
    const pid_t escaped = first_line_pid(out.get());
    if (kill_first) {
      ASSERT_FALSE(process_gone(escaped));
      child.kill();
      EXPECT_EQ(child.try_wait(), 128 + SIGKILL);
    } else {
      // The program's own status has to come through the guard unaltered.
      EXPECT_EQ(child.wait(), 5);
    }
    EXPECT_TRUE(testing::wait_process_gone(escaped, 5s));
  }
}

TEST(Guard, AKilledGuardTakesTheProgramAlong) {
  // A guard killed outright cannot end the program itself: the program's parent-death signal does, and
  // `kill` returns only once the program has gone, whatever became of the guard.
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "kill" : "left alone");
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"60"};
    options.guarded = true;
    auto child = Child::spawn(options);
    // waited() is the process this side waits for, here the guard, while pid() is the program
    // under it.
    ASSERT_EQ(::kill(child.waited(), SIGKILL), 0);
    if (stop) {
      child.kill();
      EXPECT_TRUE(process_gone(child.pid()));
    } else {
      // Without a call to kill nothing waits for the program, so its death is polled for.
      EXPECT_TRUE(testing::wait_process_gone(child.pid(), 5s));
      // The guard died before it could pass on the program's status, so its own end by SIGKILL,
      // 137, is reported.
      EXPECT_EQ(child.wait(), 128 + SIGKILL);
    }
  }
}

TEST(Guard, EndNoticeReadsEndOfFileOnceTheGuardEnded) {
  for (const char* script : {"exit 0", "sleep 60"}) {
    SCOPED_TRACE(script);
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", script};
    options.guarded = true;
    auto child = Child::spawn(options);
    UniqueFd notice = child.end_notice();
    ASSERT_TRUE(notice.valid());
    pollfd p{notice.get(), POLLIN, 0};
    // The "exit 0" child may already have ended by now, so only the long sleep can be checked for
    // silence.
    if (std::string(script) != "exit 0") {
      EXPECT_EQ(::poll(&p, 1, 100), 0) << "no notice while it runs";
      child.kill();
    }
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char c;
    // A read of 0 is end of file: the notice carries no data, and the closing of the other end is
    // the signal.
    EXPECT_EQ(::read(notice.get(), &c, 1), 0);
    EXPECT_TRUE(child.wait_for(5s)) << "the notice came as the guard ended";
  }
  SpawnOptions plain;
  plain.program = "/bin/true";
  auto child = Child::spawn(plain);
  // Without a guard there is no notice, and the caller gets an invalid descriptor.
  EXPECT_FALSE(child.end_notice().valid());
  child.wait();
}

// Bool() runs the suite with false and then true; the lambda turns these into the readable test
// name suffixes.
INSTANTIATE_TEST_SUITE_P(PlainAndGuarded, Process, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "guarded" : "plain"; });

}  // namespace
}  // namespace varno::platform
