// GET /api/chat/sessions called in-process as the router calls it, on a real database under a temporary
// $HOME holding 1,000 or 10,000 sessions of two messages each (the rows api_bench.sh writes: a title
// with a quote, non-ASCII letters and a tab, every other one with a model, times in the stored form).
// Reports the time of one answer and its rows and bytes per second, built from the rows (a write
// before each answer) and kept (no write between answers); nothing listens on a port.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/app_state.h"
#include "chat/endpoints.h"
#include "db/database.h"
#include "http/message.h"
#include "support/temp_home.h"

namespace {

void exec(sqlite3* c, const char* sql) {
  if (sqlite3_exec(c, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", sqlite3_errmsg(c));
    std::abort();
  }
}

// Sessions [from, to) written straight into the file, as another program would.
void add_sessions(const std::filesystem::path& file, int from, int to) {
  sqlite3* c = nullptr;
  if (sqlite3_open(file.c_str(), &c) != SQLITE_OK) std::abort();
  exec(c, "BEGIN");
  sqlite3_stmt* session = nullptr;
  sqlite3_stmt* message = nullptr;
  sqlite3_prepare_v2(c,
                     "INSERT INTO chat_sessions (id, title, model_id, system_prompt, temperature, top_p, "
                     "max_tokens, created_at, updated_at) VALUES (?1, ?2, ?3, '', 0.7, 0.95, 2048, ?4, ?4)",
                     -1, &session, nullptr);
  sqlite3_prepare_v2(c,
                     "INSERT INTO chat_messages (id, session_id, role, content, ordinal, created_at) "
                     "VALUES (?1, ?2, 'user', 'hello', ?3, ?4)",
                     -1, &message, nullptr);
  for (int i = from; i < to; ++i) {
    char id[40], title[80], time[40], message_id[40];
    std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012x", i + 1);
    std::snprintf(title, sizeof title, "Chat \"%d\" about caf\xc3\xa9 \xe2\x80\x94 tabs\tand lines", i);
    std::snprintf(time, sizeof time, "2026-01-%02dT%02d:%02d:%02d.%03d+00:00", 1 + i % 28, i % 24, i % 60,
                  (i * 7) % 60, i % 1000);
    sqlite3_bind_text(session, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(session, 2, title, -1, SQLITE_TRANSIENT);
    if (i % 2) {
      sqlite3_bind_text(session, 3, "llama-3.2-1b", -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_null(session, 3);
    }
    sqlite3_bind_text(session, 4, time, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(session) != SQLITE_DONE) std::abort();
    sqlite3_reset(session);
    for (int n = 0; n < 2; ++n) {
      std::snprintf(message_id, sizeof message_id, "10000000-0000-0000-%04x-%012x", n, i + 1);
      sqlite3_bind_text(message, 1, message_id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(message, 2, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(message, 3, n);
      sqlite3_bind_text(message, 4, time, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(message) != SQLITE_DONE) std::abort();
      sqlite3_reset(message);
    }
  }
  sqlite3_finalize(session);
  sqlite3_finalize(message);
  exec(c, "COMMIT");
  sqlite3_close(c);
}

// The state with `rows` sessions stored (sessions are only ever added, so the benchmarks run in order
// of size).
varno::AppState& state_with(int rows) {
  static varno::testing::TempHome home;  // $HOME for the program's life, removed at the end
  static varno::AppState s{varno::Database::open(), nullptr, nullptr, nullptr};
  static int stored = 0;
  if (stored < rows) {
    add_sessions(s.db->path(), stored, rows);
    stored = rows;
  }
  return s;
}

// One answer per iteration; with `after_write`, a preference is written before each (outside the timed
// part), so every answer is built from the rows instead of handed back as kept.
void list_sessions(benchmark::State& st, bool after_write) {
  const auto rows = static_cast<int>(st.range(0));
  auto& s = state_with(rows);
  varno::http::Request req;
  req.method = "GET";
  req.target = req.path = "/api/chat/sessions";
  std::size_t bytes = 0;
  int n = 0;
  varno::ChatAnswers answers;
  for (auto _ : st) {
    if (after_write) {
      st.PauseTiming();
      s.db->set_pref("bench", std::to_string(++n));
      st.ResumeTiming();
    }
    auto res = varno::get_chat_sessions(s, req, answers);
    if (res.status != 200) st.SkipWithError("status not 200");
    bytes = res.body_size();
    benchmark::DoNotOptimize(res);
  }
  st.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  st.counters["bytes/s"] = benchmark::Counter(
      static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1024);
}

void BM_ListBuilt(benchmark::State& st) {
  list_sessions(st, true);
}
void BM_ListKept(benchmark::State& st) {
  list_sessions(st, false);
}
BENCHMARK(BM_ListBuilt)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListKept)->Arg(1000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListBuilt)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ListKept)->Arg(10000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
