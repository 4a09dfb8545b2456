#include "runtime/server_log.h"

namespace varno {

void ServerLog::append(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

void ServerLog::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

std::vector<std::string> ServerLog::last(std::size_t n) const {
  std::lock_guard lock(mu_);
  const std::size_t take = std::min(n, lines_.size());
  return {lines_.end() - static_cast<std::ptrdiff_t>(take), lines_.end()};
}

std::size_t ServerLog::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

}  // namespace varno
