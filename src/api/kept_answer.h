// An answer kept with what it was made from, for the requests after it that are made from the same: per
// key (a session id, a preference name; the one empty key of most routes), the last answer built and the
// inputs it holds for. A request whose inputs the kept ones hold for gets the kept answer; any other
// builds it anew and keeps that. Requests of one key and inputs that come while it is being built wait
// for that build rather than building again.
//
// A `KeptAnswer` is owned by whoever serves the route (the server's state, a test) and is safe to share
// between threads: its lock is held only to look up or replace an answer, never while building.
//
// `Inputs` says what an answer was made from (the database's state token, the catalog's identity, the
// fit's inputs); a kept answer holds for a request's inputs when `kept.holds(now)`, where Inputs has
// such a member, or else when `kept == now`. `Made` is what a build makes (the body's text).
#pragma once

#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace varno {

// Whether what was kept for `kept` also holds for `now`.
template <typename Inputs>
bool kept_inputs_hold(const Inputs& kept, const Inputs& now) {
  if constexpr (requires {
                  { kept.holds(now) } -> std::convertible_to<bool>;
                }) {
    return kept.holds(now);
  } else {
    return kept == now;
  }
}

template <typename Inputs, typename Made = std::string>
class KeptAnswer {
 public:
  // What a build made, what it holds for (the request's own inputs, or wider ones the build found), and
  // whether it may be kept: not when it holds something of the moment it was built (a stored time that
  // does not read, answered as the time of the request).
  struct Built {
    Made made;
    Inputs inputs;
    bool keep = true;
  };

  // Keeps the answers of the last `keys` keys asked for.
  explicit KeptAnswer(std::size_t keys = 1) : keys_(keys) {}
  KeptAnswer(const KeptAnswer&) = delete;
  KeptAnswer& operator=(const KeptAnswer&) = delete;

  // The kept answer of `key` when it holds for `now`; nothing otherwise. Never builds and never waits, so
  // an event loop may ask.
  std::shared_ptr<const Made> find(std::string_view key, const Inputs& now) {
    MutexLock lock(mu_);
    Entry* entry = lookup(key, lock);
    if (entry == nullptr || !entry->made || !kept_inputs_hold(entry->inputs, now)) return nullptr;
    entry->used = ++calls_;
    return entry->made;
  }

  // The kept answer of `key` when it holds for `now`; otherwise what `build(last)` makes now (`last`: the
  // answer kept before for that key, or null), kept for the next requests unless it says not to. A
  // request whose inputs a build under way was started from waits for it (and builds itself when that
  // build was not kept). What `build` throws comes out unchanged; nothing is kept then.
  template <typename Build>
  std::shared_ptr<const Made> get(std::string_view key, const Inputs& now, Build&& build) {
    std::shared_ptr<const Made> last;
    std::uint64_t id = 0;  // this call's build; 0: built alone, its answer never kept
    {
      MutexLock lock(mu_);
      lock.wait(built_, [&]() VARNO_REQUIRES(mu_) {
        const Entry* entry = lookup(key, lock);
        return entry == nullptr || !entry->building || !kept_inputs_hold(*entry->building, now);
      });
      Entry& entry = slot(key, lock);
      entry.used = ++calls_;
      if (entry.made && kept_inputs_hold(entry.inputs, now)) return entry.made;
      last = entry.made;
      if (!entry.unkept || !kept_inputs_hold(*entry.unkept, now)) {
        id = ++builds_;
        entry.building = now;
        entry.build = id;
      }
    }
    if (id == 0) return std::make_shared<const Made>(build(last.get()).made);
    std::optional<Built> built;
    try {
      built.emplace(build(last.get()));
    } catch (...) {
      finish(key, id, now, nullptr);
      throw;
    }
    return finish(key, id, now, &*built);
  }

 private:
  using Lock = MutexLock;

  struct Entry {
    std::string key;
    Inputs inputs{};  // what `made` holds for
    std::shared_ptr<const Made> made;
    // The inputs a build under way was started from, and that build: requests of those inputs wait.
    std::optional<Inputs> building;
    std::uint64_t build = 0;
    // The inputs whose build said not to keep its answer: requests of those inputs build for themselves.
    std::optional<Inputs> unkept;
    std::uint64_t used = 0;  // when it was last asked for, in calls
  };

  Entry* lookup(std::string_view key, const Lock&) VARNO_REQUIRES(mu_) {
    for (Entry& entry : entries_) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }

  // The entry of `key`, made when missing: once `keys_` are kept, the least recently asked-for one that
  // no build holds gives way.
  Entry& slot(std::string_view key, const Lock& lock) VARNO_REQUIRES(mu_) {
    if (Entry* entry = lookup(key, lock)) return *entry;
    if (entries_.size() >= keys_) {
      auto drop = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->building && (drop == entries_.end() || it->used < drop->used)) drop = it;
      }
      if (drop != entries_.end()) entries_.erase(drop);
    }
    Entry& made = entries_.emplace_back();
    made.key = std::string(key);
    return made;
  }

  // Ends build `id` (started from `now`): keeps what it made when it may be kept, then wakes the
  // requests that wait. `built` is null when the build failed.
  std::shared_ptr<const Made> finish(std::string_view key, std::uint64_t id, const Inputs& now,
                                     Built* built) {
    std::shared_ptr<const Made> made;
    if (built) made = std::make_shared<const Made>(std::move(built->made));
    {
      MutexLock lock(mu_);
      Entry& entry = slot(key, lock);
      if (made && built->keep) {
        entry.inputs = std::move(built->inputs);
        entry.made = made;
        entry.unkept.reset();
      } else if (made) {
        entry.unkept = now;
        if (!entry.made) entry.used = 0;  // nothing to keep: the first to give way to another key
      }
      if (entry.build == id) entry.building.reset();
    }
    built_.notify_all();
    return made;
  }

  const std::size_t keys_;
  Mutex mu_;
  std::condition_variable built_;  // a build ended (its answer kept, or not, or it failed)
  // State below is protected by `mu_`.
  std::vector<Entry> entries_ VARNO_GUARDED_BY(mu_);
  std::uint64_t calls_ VARNO_GUARDED_BY(mu_) = 0;
  std::uint64_t builds_ VARNO_GUARDED_BY(mu_) = 0;
};

}  // namespace varno
