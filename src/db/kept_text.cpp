// The database's state token and the texts kept with it.
#include <sqlite3.h>

#include "db/database.h"

namespace varno {
namespace {

// Read-only, as the readers are; it only ever runs the one pragma.
constexpr int kWatchFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kWatchBusyTimeoutMs = 5000;

}  // namespace

std::optional<Database::StateToken> Database::state_token() {
  if (!with_readers_) return std::nullopt;  // reads share the writing connection, which sees no change
  // The count first: a write that ends between the two reads changes the data version already.
  StateToken token;
  token.writes = writes_.load();
  MutexLock lock(watch_mu_);
  if (!watch_) {
    if (watch_failed_) return std::nullopt;
    try {
      watch_ =
          std::make_unique<Connection>(SQLite::Database(path_.native(), kWatchFlags, kWatchBusyTimeoutMs));
    } catch (const SQLite::Exception&) {
      watch_failed_ = true;
      return std::nullopt;
    }
  }
  try {
    // The engine changes the number each time this connection finds the file changed by another
    // connection (of this program or another) since its last read.
    auto use = watch_->raw_statement("PRAGMA data_version");
    if (sqlite3_step(use.get()) != SQLITE_ROW) return std::nullopt;
    token.data_version = sqlite3_column_int64(use.get(), 0);
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
  return token;
}

Database::Kept& Database::kept_slot(KeptKind& kind, std::size_t count, std::string_view key) {
  for (Kept& kept : kind.keys) {
    if (kept.key == key) return kept;
  }
  if (kind.keys.size() >= count) {
    auto drop = kind.keys.end();
    for (auto it = kind.keys.begin(); it != kind.keys.end(); ++it) {
      if (!it->building && (drop == kind.keys.end() || it->used < drop->used)) drop = it;
    }
    if (drop != kind.keys.end()) kind.keys.erase(drop);
  }
  Kept& made = kind.keys.emplace_back();
  made.key = std::string(key);
  return made;
}

std::shared_ptr<const std::string> Database::kept_text(KeptText which, std::string_view key,
                                                       const std::function<BuiltText(std::size_t)>& build) {
  const std::optional<StateToken> state = state_token();
  if (!state) return std::make_shared<const std::string>(build(0).text);
  const auto slot = static_cast<std::size_t>(which);
  const std::size_t count = kKeptKeys[slot];
  std::size_t last_size = 0;
  bool alone = false;  // the build of this state is not kept: each call builds its own
  {
    MutexLock lock(kept_mu_);
    KeptKind& kind = kept_[slot];
    lock.wait(kept_built_, [&]() VARNO_REQUIRES(kept_mu_) {
      for (const Kept& kept : kind.keys) {
        if (kept.key == key) return kept.building != state;
      }
      return true;
    });
    Kept& kept = kept_slot(kind, count, key);
    kept.used = ++kind.calls;
    if (kept.text && kept.state == *state) return kept.text;
    if (kept.text) last_size = kept.text->size();
    if (kept.unkept == state) {
      alone = true;
    } else {
      kept.building = state;
    }
  }
  if (alone) return std::make_shared<const std::string>(build(last_size).text);
  // Ends this call's build under the lock: keeps its text (if any, and if it may be kept), then wakes
  // the calls that wait.
  auto finish = [&](std::shared_ptr<const std::string> text, bool keep) {
    {
      MutexLock lock(kept_mu_);
      Kept& kept = kept_slot(kept_[slot], count, key);
      if (text && keep) {
        kept.state = *state;
        kept.text = std::move(text);
        kept.unkept.reset();
      } else if (text) {
        kept.unkept = state;
        if (!kept.text) kept.used = 0;  // nothing to keep: the first to give way to another key
      }
      if (kept.building == state) kept.building.reset();
    }
    kept_built_.notify_all();
  };
  std::shared_ptr<const std::string> text;
  bool keep = false;
  try {
    BuiltText built = build(last_size);
    keep = built.keep;
    text = std::make_shared<const std::string>(std::move(built.text));
  } catch (...) {
    finish(nullptr, false);
    throw;
  }
  finish(text, keep);
  return text;
}

}  // namespace varno
