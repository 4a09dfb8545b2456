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
      watch_ = std::make_unique<Connection>(SQLite::Database(path_.native(), kWatchFlags, kWatchBusyTimeoutMs));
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

std::shared_ptr<const std::string> Database::kept_text(KeptText which, const std::function<std::string()>& build) {
  const std::optional<StateToken> state = state_token();
  if (!state) return std::make_shared<const std::string>(build());
  const auto slot = static_cast<std::size_t>(which);
  {
    MutexLock lock(kept_mu_);
    lock.wait(kept_built_, [&]() VARNO_REQUIRES(kept_mu_) { return kept_[slot].building != state; });
    const Kept& kept = kept_[slot];
    if (kept.text && kept.state == *state) return kept.text;
    kept_[slot].building = state;
  }
  // Ends this call's build under the lock: keeps its text (if any), then wakes the calls that wait.
  auto finish = [&](std::shared_ptr<const std::string> text) {
    {
      MutexLock lock(kept_mu_);
      Kept& kept = kept_[slot];
      if (text) {
        kept.state = *state;
        kept.text = std::move(text);
      }
      if (kept.building == state) kept.building.reset();
    }
    kept_built_.notify_all();
  };
  std::shared_ptr<const std::string> text;
  try {
    text = std::make_shared<const std::string>(build());
  } catch (...) {
    finish(nullptr);
    throw;
  }
  finish(text);
  return text;
}

}  // namespace varno
