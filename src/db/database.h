// The program's one SQLite handle: the path of varno.db, the one writing connection behind one mutex,
// and beside it a pool of read-only connections (WAL lets readers run while the writer writes), so a
// read never waits for the writer's lock or for another read. Each connection keeps its prepared
// statements. A `Database` is safe to share between threads; each method takes one connection once,
// runs its statement (or its short fixed sequence) and gives the connection back before it returns. It
// never holds a connection across another method, a network wait or a suspension point. A URI or
// in-memory name has no readers: its reads use the writing connection.
//
// Errors are thrown as `varno::Error` carrying the engine's own message. A failed call leaves the handle
// usable: the next call takes the lock and runs normally. A missing row is not an error: get-one methods
// return an empty optional.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "db/benchmark_run.h"
#include "db/chat_message.h"
#include "db/chat_session.h"
#include "db/chat_session_summary.h"
#include "db/connection.h"
#include "db/download_record.h"
#include "db/installed_model.h"
#include "db/net_log_entry.h"

namespace varno {

class Database {
 public:
  // Creates the data folder (data_dir()) with its parents and opens <data folder>/varno.db.
  static std::shared_ptr<Database> open();

  // Opens (creating when missing) the database at `file`, which may also be a "file:" URI. Sets the
  // pragmas, creates the schema and applies the additive migrations. `open()` is this on
  // data_dir()/varno.db; tests use it for other locations and read-only URIs.
  static std::shared_ptr<Database> open_file(const std::filesystem::path& file);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Downloads (table `downloads`).
  std::optional<DownloadRecord> get_download(const std::string& id);
  std::vector<DownloadRecord> list_downloads();  // newest start first
  void upsert_download(const DownloadRecord& record);
  void set_download_status(const std::string& id, DownloadStatus status);
  void mark_download_failed(const std::string& id, const std::string& error);
  void update_download_progress(const std::string& id, std::uint64_t received_bytes, DownloadStatus status,
                                std::uint64_t throughput_bps, std::optional<std::uint64_t> eta_seconds);

  // Installed models (table `installed_models`).
  std::optional<InstalledModel> get_installed(const std::string& id);
  // Newest first; `times_read`, when given, is set false when a stored time does not read (and reads as now).
  std::vector<InstalledModel> list_installed(bool* times_read = nullptr);
  std::optional<InstalledModel> find_installed_by_path(const std::string& path);  // exact text match
  void upsert_installed(const InstalledModel& model);
  void update_installed_path(const std::string& id, const std::string& new_path);
  void delete_installed(const std::string& id);

  // Chat sessions and messages (tables `chat_sessions`, `chat_messages`).
  // `times_read`, when given, is set false when a stored time of the row does not read (and reads as the
  // time of `clock`).
  std::optional<ChatSession> get_chat_session(const std::string& id, bool* times_read = nullptr,
                                              UtcClock clock = now_utc);
  std::vector<ChatSessionSummary> list_chat_sessions();  // most recently updated first
  // The same rows in the same order, each handed to `visit` as it is read, under one read; a row
  // that does not read throws as list_chat_sessions does. `visit` must not call the database.
  void visit_chat_sessions(const std::function<void(const ChatSessionSummaryView&)>& visit);
  void insert_chat_session(const ChatSession& session);
  void rename_chat_session(const std::string& id, const std::string& title);
  // Absent model id or workspace clears the stored one. The title is left alone.
  void update_chat_settings(const std::string& id, const std::string& system_prompt, float temperature,
                            float top_p, std::int64_t max_tokens, const std::optional<std::string>& model_id,
                            const std::optional<std::string>& workspace, bool web_enabled, bool auto_approve);
  // Removes the session and all its messages in one transaction: on failure nothing is removed.
  void delete_chat_session_with_messages(const std::string& id);
  std::vector<ChatMessage> list_chat_messages(const std::string& session_id);  // in ordinal order
  // The same rows in the same order, each handed to `visit` as it is read, under one read; a row that
  // does not read throws as list_chat_messages does. `visit` must not call the database.
  void visit_chat_messages(const std::string& session_id,
                           const std::function<void(const ChatMessageView&)>& visit);
  // Stores a message at the session's next ordinal and touches the session's `updated_at`, in one
  // transaction. Throws "chat session {id} does not exist" for an unknown session.
  ChatMessage append_chat_message(const std::string& session_id, const std::string& role,
                                  const std::string& content, const std::optional<std::string>& reasoning,
                                  const std::optional<std::string>& tools);
  void insert_benchmark_run(const BenchmarkRun& run);

  // Preferences (table `prefs`). get_pref answers none for a missing key and also for any failed read;
  // `read`, when given, is set false when a value could not be read (so that none is no stored state).
  std::optional<std::string> get_pref(const std::string& key, bool* read = nullptr);
  // The values of a few keys in one read, in the order asked: each as get_pref would answer it.
  std::vector<std::optional<std::string>> get_prefs(const std::vector<std::string>& keys,
                                                    bool* read = nullptr);
  void set_pref(const std::string& key, const std::string& value);

  // The newest 500 rows of `net_log`, newest first. Rows are written by insert_net_log (db/net_log.h).
  std::vector<NetLogEntry> list_net_log();

  // The database's state as this program sees it: two tokens are equal only if no write was committed
  // between them, through any connection of this program or by another program writing the file (the
  // engine's data version on a connection kept for watching it, and the count of this handle's
  // writes). Nothing when the state cannot be told: a URI or in-memory name, or a failed watch.
  struct StateToken {
    std::int64_t data_version = 0;
    std::uint64_t writes = 0;
    bool operator==(const StateToken&) const = default;
  };
  std::optional<StateToken> state_token();

  // Gives the page caches of the idle connections back (the engine frees their unused pages); the
  // next reads fill them again from the file. For the end of a burst of long reads.
  void release_memory();

 private:
  using Lock = MutexLock;

  Database(std::filesystem::path path, SQLite::Database conn, bool with_readers);

  // Runs `fn(conn)` on the writing connection under the lock; engine exceptions come out as `Error`
  // with the engine's text.
  template <typename Fn>
  auto locked(Fn&& fn) -> decltype(fn(std::declval<SQLite::Database&>())) {
    Lock lock(mu_);
    // Counted once the call is over, whatever it did: a state token taken after it differs.
    struct CountWrite {
      std::atomic<std::uint64_t>& writes;
      ~CountWrite() { writes.fetch_add(1); }
    } count_write{writes_};
    try {
      return fn(conn_.db());
    } catch (const SQLite::Exception& e) {
      throw Error(e.what());
    }
  }

  // Runs `fn(connection)` on a read-only connection of the pool (the writing one, under its lock, when
  // there are no readers); errors as in `locked`. Requires: `fn` only reads.
  template <typename Fn>
  auto reading(Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
    std::unique_ptr<Connection> reader = take_reader();
    if (!reader) {
      Lock lock(mu_);
      try {
        return fn(conn_);
      } catch (const SQLite::Exception& e) {
        throw Error(e.what());
      }
    }
    struct GiveBack {
      Database& db;
      std::unique_ptr<Connection>& reader;
      ~GiveBack() { db.give_back(std::move(reader)); }
    } give_back_on_exit{*this, reader};
    try {
      return fn(*reader);
    } catch (const SQLite::Exception& e) {
      throw Error(e.what());
    }
  }

  // An idle reader, or a new one; nothing when the database has no readers or one cannot be opened.
  std::unique_ptr<Connection> take_reader();
  void give_back(std::unique_ptr<Connection> reader);

  friend void insert_net_log(const std::shared_ptr<Database>&, std::string_view, std::string_view,
                             std::string_view, std::uint64_t, std::uint64_t, std::optional<std::uint16_t>,
                             std::optional<std::string>);

  const std::filesystem::path path_;
  const bool with_readers_;
  Mutex mu_;
  // State below is protected by `mu_`.
  Connection conn_ VARNO_GUARDED_BY(mu_);

  Mutex readers_mu_;
  // State below is protected by `readers_mu_`: the idle readers (a reader in use belongs to its caller).
  std::vector<std::unique_ptr<Connection>> idle_readers_ VARNO_GUARDED_BY(readers_mu_);

  // Calls of `locked` that ended (the writes of this handle, and a few reads counted with them).
  std::atomic<std::uint64_t> writes_{0};

  // The two copies of the WAL index's header (2 x 48 bytes, in the engine's shared memory), which
  // every commit to the file rewrites.
  using WalHeader = std::array<std::uint32_t, 24>;

  Mutex watch_mu_;
  // State below is protected by `watch_mu_`: the read-only connection whose data version tells
  // whether the file changed (opened on first use, kept for the handle's life).
  std::unique_ptr<Connection> watch_ VARNO_GUARDED_BY(watch_mu_);
  bool watch_failed_ VARNO_GUARDED_BY(watch_mu_) = false;
  // The watch's mapping of the WAL index (nothing until mapped, or when the file is not in WAL mode),
  // the header it held just before the data version was last read, and that version: while the header
  // is unchanged, no commit has ended since, and the version stands without a read.
  const volatile std::uint32_t* wal_index_ VARNO_GUARDED_BY(watch_mu_) = nullptr;
  bool wal_index_tried_ VARNO_GUARDED_BY(watch_mu_) = false;
  std::optional<WalHeader> header_seen_ VARNO_GUARDED_BY(watch_mu_);
  std::int64_t data_version_ VARNO_GUARDED_BY(watch_mu_) = 0;
};

}  // namespace varno
