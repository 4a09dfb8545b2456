/*
 * Connects a tool call waiting in a turn with the decision that arrives by another request. The
 * turn registers the call, then waits on the returned channel; `decide` takes the sending end out
 * of the map and delivers through it. A sending end dropped unused closes its channel, so the
 * waiter gets a refusal instead of waiting out its limit.
 */
#include "agent/pending_approvals.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace varno {

namespace asio = boost::asio;

DecisionSender& DecisionSender::operator=(DecisionSender&& other) noexcept {
  // Without this check a self-assignment would close and lose its own channel.
  if (this != &other) {
    drop();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

DecisionSender::~DecisionSender() {
  drop();
}

void DecisionSender::drop() {
  // The pointer is null after a move or a send, so destroying such a sender closes nothing.
  if (channel_) channel_->close();
  channel_.reset();
}

bool DecisionSender::send(bool approved) {
  if (!channel_) return false;
  // Capacity 1, so the value waits in the channel until the receiver takes it. A channel that held a
  // value is not closed afterwards: closing would discard the value.
  const bool delivered = channel_->try_send(boost::system::error_code{}, approved);
  if (!delivered) channel_->close();
  channel_.reset();
  return delivered;
}

std::shared_ptr<DecisionChannel> PendingApprovals::register_call(const std::string& call_id,
                                                                 const asio::any_io_executor& ex) {
  auto channel = std::make_shared<DecisionChannel>(ex, 1);
  MutexLock lock(mutex_);
  // For a repeated id this runs the move assignment, which closes the earlier channel.
  pending_.insert_or_assign(call_id, DecisionSender(channel));
  return channel;
}

bool PendingApprovals::decide(const std::string& call_id, bool approved) {
  std::optional<DecisionSender> sender;
  {
    MutexLock lock(mutex_);
    auto it = pending_.find(call_id);
    if (it == pending_.end()) return false;
    // Moved out under the lock and used after it is released. A second decision for the same id
    // finds no entry and returns false.
    sender.emplace(std::move(it->second));
    pending_.erase(it);
  }
  sender->send(approved);  // a waiter that has gone drops the value
  return true;
}

void PendingApprovals::withdraw(const std::string& call_id) {
  MutexLock lock(mutex_);
  pending_.erase(call_id);
}

std::size_t PendingApprovals::size() const {
  MutexLock lock(mutex_);
  return pending_.size();
}

asio::awaitable<bool> wait_for_decision(DecisionChannel& decision, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [order, ec, value, timer_ec] =
      co_await asio::experimental::make_parallel_group(decision.async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_ec;
  // From here a late `send` fails and reports false.
  decision.close();
  // When the timer wins, the receive is cancelled and `ec` is set, so a timeout counts as not
  // approved.
  co_return !ec && value;
}

}  // namespace varno
