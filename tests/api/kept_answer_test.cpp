// Kept answers: handed back only while their inputs hold, one build for the requests that come while it
// runs, a few keys kept apart, nothing kept of a build's moment or of a failed build; and the database's
// texts, which the very next call after a write through any road builds anew.
#include "api/kept_answer.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/kept_text.h"
#include "base/error.h"
#include "support/temp_home.h"

namespace varno {
namespace {

// Inputs that hold for a span: a kept answer made at `at` holds for every request from `at` up to
// `until`.
struct Span {
  int at = 0;
  int until = 0;
  bool holds(const Span& now) const { return now.at >= at && now.at < until; }
};
Span at(int n) {
  return {n, n + 1};
}

TEST(KeptAnswer, HoldsWhileTheInputsHoldAndBuildsAnewOtherwise) {
  KeptAnswer<int> kept;
  int builds = 0;
  auto text_of = [&](int inputs) {
    return *kept.get({}, inputs, [&](const std::string* last) {
      ++builds;
      return KeptAnswer<int>::Built{std::to_string(inputs) + " after " + (last ? *last : "none"), inputs};
    });
  };
  EXPECT_EQ(kept.find({}, 1), nullptr);
  EXPECT_EQ(text_of(1), "1 after none");
  EXPECT_EQ(text_of(1), "1 after none");
  EXPECT_EQ(*kept.find({}, 1), "1 after none");
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(kept.find({}, 2), nullptr);  // looks only
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(text_of(2), "2 after 1 after none");
  EXPECT_EQ(kept.find({}, 1), nullptr);
  EXPECT_EQ(builds, 2);

  // A build may find that its answer holds for more than the request's inputs.
  KeptAnswer<Span> spans;
  int span_builds = 0;
  auto span_text = [&](int n) {
    return *spans.get({}, at(n), [&](const std::string*) {
      ++span_builds;
      return KeptAnswer<Span>::Built{"from " + std::to_string(n), Span{n - 1, n + 5}};
    });
  };
  EXPECT_EQ(span_text(10), "from 10");
  EXPECT_EQ(span_text(9), "from 10");
  EXPECT_EQ(*spans.find({}, at(14)), "from 10");
  EXPECT_EQ(spans.find({}, at(15)), nullptr);
  EXPECT_EQ(span_text(15), "from 15");
  EXPECT_EQ(span_builds, 2);
}

TEST(KeptAnswer, AFailedBuildKeepsNothing) {
  KeptAnswer<int> kept;
  EXPECT_THROW(
      kept.get({}, 1, [](const std::string*) -> KeptAnswer<int>::Built { throw Error("broken row"); }),
      Error);
  EXPECT_EQ(kept.find({}, 1), nullptr);
  EXPECT_EQ(*kept.get({}, 1,
                      [](const std::string* last) {
                        return KeptAnswer<int>::Built{last ? "?" : "ok", 1};
                      }),
            "ok");
}

// Requests of one key and inputs at once share one build: those that come while it runs wait for it.
TEST(KeptAnswer, RequestsAtOnceShareOneBuild) {
  KeptAnswer<int> kept;
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  std::vector<std::string> texts(8);
  std::latch all_called(static_cast<std::ptrdiff_t>(texts.size()));
  for (std::size_t t = 0; t < texts.size(); ++t) {
    threads.emplace_back([&, t] {
      all_called.count_down();
      texts[t] = *kept.get({}, 7, [&](const std::string*) {
        ++builds;
        all_called.wait();  // the build ends only once every other request has come
        return KeptAnswer<int>::Built{"text", 7};
      });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(builds, 1);
  for (const auto& text : texts) EXPECT_EQ(text, "text");
}

// The answers of the last few keys are kept, each with its own inputs; the key asked for least recently
// gives way to a new one. A build is handed the answer it replaces.
TEST(KeptAnswer, KeysAreKeptApartAndTheLeastRecentGivesWay) {
  KeptAnswer<int> kept(2);
  std::map<std::string, int> builds_of;
  std::map<std::string, std::string> last_seen;
  auto text_of = [&](const std::string& key, int inputs) {
    return *kept.get(key, inputs, [&](const std::string* last) {
      ++builds_of[key];
      last_seen[key] = last ? *last : "none";
      return KeptAnswer<int>::Built{key + ":" + std::to_string(inputs), inputs};
    });
  };
  EXPECT_EQ(text_of("one", 0), "one:0");
  EXPECT_EQ(text_of("two", 0), "two:0");
  EXPECT_EQ(text_of("one", 0), "one:0");
  EXPECT_EQ(text_of("two", 0), "two:0");
  EXPECT_EQ(builds_of["one"], 1);
  EXPECT_EQ(builds_of["two"], 1);

  EXPECT_EQ(text_of("three", 0), "three:0");  // "one" was asked for least recently
  EXPECT_EQ(*kept.find("two", 0), "two:0");
  EXPECT_EQ(kept.find("one", 0), nullptr);
  EXPECT_EQ(text_of("one", 0), "one:0");
  EXPECT_EQ(builds_of["one"], 2);
  EXPECT_EQ(last_seen["one"], "none");

  EXPECT_EQ(text_of("one", 1), "one:1");
  EXPECT_EQ(last_seen["one"], "one:0");  // the answer it replaces
  EXPECT_EQ(text_of("one", 1), "one:1");
  EXPECT_EQ(builds_of["one"], 3);
}

// A build that says its answer is of its moment keeps nothing: every request of those inputs builds its
// own, those that came while it ran included, and they run at once rather than one after another.
TEST(KeptAnswer, AnAnswerOfItsMomentIsNeverKept) {
  KeptAnswer<int> kept;
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  // A build waits (5 s at most) until `wanted` builds have started since `started` was last set to 0.
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  int wanted = 1;
  auto build = [&](const std::string*) {
    const int now = ++running;
    for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
    }
    {
      std::unique_lock lock(mu);
      ++started;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return started >= wanted; });
    }
    --running;
    return KeptAnswer<int>::Built{"moment " + std::to_string(++calls), 3, false};
  };
  EXPECT_EQ(*kept.get("k", 3, build), "moment 1");
  EXPECT_EQ(*kept.get("k", 3, build), "moment 2");
  EXPECT_EQ(kept.find("k", 3), nullptr);
  started = 0;
  wanted = 4;  // the four requests below run at once
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { kept.get("k", 3, build); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(most_at_once, 4);
}

// A text of the database is built again by the call right after a write, through this handle or another
// connection, and kept until the next; without a state token every call builds.
TEST(KeptText, EveryWriteIsSeenByTheNextCall) {
  testing::TempHome home;
  auto db = Database::open();
  KeptText kept;
  int builds = 0;
  auto text = [&] {
    return *kept_text(kept, *db, {}, [&](std::size_t last_size) {
      ++builds;
      return BuiltText{db->get_pref("a").value_or("-") + " " + std::to_string(last_size)};
    });
  };
  EXPECT_EQ(current_kept_text(kept, *db, {}), nullptr);
  EXPECT_EQ(text(), "- 0");
  EXPECT_EQ(text(), "- 0");
  EXPECT_EQ(*current_kept_text(kept, *db, {}), "- 0");
  EXPECT_EQ(builds, 1);
  db->set_pref("a", "mine");
  EXPECT_EQ(current_kept_text(kept, *db, {}), nullptr);
  EXPECT_EQ(text(), "mine 3");
  SQLite::Database other(db->path().string(), SQLite::OPEN_READWRITE);
  other.setBusyTimeout(5000);
  other.exec("UPDATE prefs SET value = 'theirs' WHERE key = 'a'");
  EXPECT_EQ(current_kept_text(kept, *db, {}), nullptr);
  EXPECT_EQ(text(), "theirs 6");
  EXPECT_EQ(text(), "theirs 6");
  EXPECT_EQ(builds, 3);

  testing::TempDir dir;
  auto uri = Database::open_file("file:" + (dir.path() / "uri.db").string());
  KeptText unkept;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(*kept_text(unkept, *uri, {}, [&](std::size_t) { return BuiltText{std::to_string(i)}; }),
              std::to_string(i));
    EXPECT_EQ(current_kept_text(unkept, *uri, {}), nullptr);
  }
}

}  // namespace
}  // namespace varno
