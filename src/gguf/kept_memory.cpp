#include "gguf/kept_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace varno::gguf_detail {
namespace {

using Clock = std::chrono::steady_clock;

// Each mapped block starts with its mapped size; the caller's bytes follow, aligned to a cache line.
constexpr std::size_t kHeaderBytes = 64;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t mapped_size(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + kHeaderBytes + page - 1) / page * page;
}

struct Kept {
  void* base = nullptr;
  Clock::time_point given_back;
};

void unmap_all(const std::vector<std::pair<void*, std::size_t>>& blocks) {
  for (const auto& [base, size] : blocks) ::munmap(base, size);
}

class Keeper {
 public:
  // A kept block of `size` to twice that, taken out of the keeper, or nullptr.
  void* take(std::size_t size) {
    MutexLock lock(mu_);
    const auto it = kept_.lower_bound(size);
    if (it == kept_.end() || it->first > 2 * size) return nullptr;
    void* base = it->second.base;
    total_ -= it->first;
    kept_.erase(it);
    return base;
  }

  // Keeps the block (letting the oldest go beyond the limit), or unmaps it when it cannot be kept.
  void keep(void* base, std::size_t size) noexcept {
    std::vector<std::pair<void*, std::size_t>> let_go;
    try {
      MutexLock lock(mu_);
      if (!releasing_) {
        std::thread([this] { release_when_due(); }).detach();
        releasing_ = true;
      }
      kept_.emplace(size, Kept{base, Clock::now()});
      base = nullptr;
      total_ += size;
      while (total_ > kKeptMaxBytes) let_go_oldest(let_go);
    } catch (...) {
      // No thread or no room to note it: the block goes back to the kernel.
    }
    if (base != nullptr) ::munmap(base, size);
    cv_.notify_all();
    unmap_all(let_go);
  }

  std::size_t total() {
    MutexLock lock(mu_);
    return total_;
  }

 private:
  std::multimap<std::size_t, Kept>::iterator oldest() VARNO_REQUIRES(mu_) {
    return std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a.second.given_back < b.second.given_back;
    });
  }

  // Takes the block at `it` out of the keeper into `let_go`, noted there first: a failing push leaves
  // it kept.
  std::multimap<std::size_t, Kept>::iterator let_go_of(std::multimap<std::size_t, Kept>::iterator it,
                                                       std::vector<std::pair<void*, std::size_t>>& let_go)
      VARNO_REQUIRES(mu_) {
    let_go.emplace_back(it->second.base, it->first);
    total_ -= it->first;
    return kept_.erase(it);
  }

  void let_go_oldest(std::vector<std::pair<void*, std::size_t>>& let_go) VARNO_REQUIRES(mu_) {
    let_go_of(oldest(), let_go);
  }

  // The keeper's own thread: unmaps each block once it has been kept for `kKeptFor`.
  void release_when_due() {
    MutexLock lock(mu_);
    for (;;) {
      lock.wait(cv_, [this]() VARNO_REQUIRES(mu_) { return !kept_.empty(); });
      // One pass: the blocks due by now go, and the earliest time one of the others is due.
      std::vector<std::pair<void*, std::size_t>> let_go;
      const Clock::time_point now = Clock::now();
      Clock::time_point next_due = Clock::time_point::max();
      for (auto it = kept_.begin(); it != kept_.end();) {
        const Clock::time_point due = it->second.given_back + kKeptFor;
        if (due <= now) {
          it = let_go_of(it, let_go);
        } else {
          next_due = std::min(next_due, due);
          ++it;
        }
      }
      if (!let_go.empty()) {
        lock.unlock();
        unmap_all(let_go);
        lock.lock();
      }
      // Blocks kept meanwhile are due later; one taken meanwhile only wakes the thread early.
      if (next_due != Clock::time_point::max())
        lock.wait_for(cv_, next_due - Clock::now(), [] { return false; });
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  // State below is protected by `mu_`.
  std::multimap<std::size_t, Kept> kept_ VARNO_GUARDED_BY(mu_);  // by mapped size
  std::size_t total_ VARNO_GUARDED_BY(mu_) = 0;
  bool releasing_ VARNO_GUARDED_BY(mu_) = false;
};

Keeper& keeper() {
  static auto* k = new Keeper;  // never destroyed: its thread outlives main
  return *k;
}

}  // namespace

void* take_memory(std::size_t bytes) {
  if (bytes < kKeptMinBytes) return ::operator new(bytes);
  const std::size_t size = mapped_size(bytes);
  void* base = keeper().take(size);
  if (base == nullptr) {
    base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    *static_cast<std::size_t*>(base) = size;
  }
  return static_cast<char*>(base) + kHeaderBytes;
}

void give_back_memory(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kKeptMinBytes) {
    ::operator delete(block);
    return;
  }
  void* base = static_cast<char*>(block) - kHeaderBytes;
  const std::size_t size = *static_cast<std::size_t*>(base);
  if (size > kKeptMaxBytes) {
    ::munmap(base, size);
    return;
  }
  keeper().keep(base, size);
}

std::size_t kept_memory_bytes() {
  return keeper().total();
}

}  // namespace varno::gguf_detail
