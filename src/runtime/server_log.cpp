/*
 * A bounded line buffer: append pushes at the back and trims the front, while last copies out a
 * tail, each under the one mutex.
 */
#include "runtime/server_log.h"

namespace varno {

void ServerLog::append(std::string line) {
  MutexLock lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

void ServerLog::clear() {
  MutexLock lock(mu_);
  lines_.clear();
}

std::vector<std::string> ServerLog::last(std::size_t n) const {
  MutexLock lock(mu_);
  // Clamped so that the start iterator cannot move before begin().
  const std::size_t take = std::min(n, lines_.size());
  return {lines_.end() - static_cast<std::ptrdiff_t>(take), lines_.end()};
}

std::size_t ServerLog::size() const {
  MutexLock lock(mu_);
  return lines_.size();
}

}  // namespace varno
