// The tool calls that wait for the user's decision, shared by every agent turn and the decision route:
// a map from `callId` to the sending end of a one-shot channel that carries the decision (true:
// approved). One mutex guards the map; it is held for one insertion or one removal only, never while
// waiting or delivering. Safe from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace varno {

// The one-shot channel of one decision. Its receiving end is the channel itself; the sending end is a
// `DecisionSender`.
using DecisionChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// The sending end: delivers one value, or, when dropped without one, closes the channel so that the
// waiting side sees it closed.
class DecisionSender {
 public:
  explicit DecisionSender(std::shared_ptr<DecisionChannel> channel) : channel_(std::move(channel)) {}
  DecisionSender(DecisionSender&& other) noexcept = default;
  DecisionSender& operator=(DecisionSender&& other) noexcept;
  DecisionSender(const DecisionSender&) = delete;
  DecisionSender& operator=(const DecisionSender&) = delete;
  ~DecisionSender();

  // False when the receiving end is closed (the waiter has gone); the value is then dropped.
  bool send(bool approved);

 private:
  void drop();
  std::shared_ptr<DecisionChannel> channel_;
};

inline constexpr std::chrono::seconds kApprovalTimeout{300};

class PendingApprovals {
 public:
  // Makes a one-shot channel on `ex`, stores its sending end under `call_id` (dropping an entry already
  // there, whose waiter then sees its channel closed) and returns the receiving end.
  std::shared_ptr<DecisionChannel> register_call(const std::string& call_id,
                                                 const boost::asio::any_io_executor& ex);
  // Removes the entry of `call_id` and delivers `approved` through it. True when an entry was found.
  bool decide(const std::string& call_id, bool approved);
  // Removes the entry of `call_id` if it is still there.
  void withdraw(const std::string& call_id);

  std::size_t size() const;

 private:
  mutable Mutex mutex_;
  std::unordered_map<std::string, DecisionSender> pending_ VARNO_GUARDED_BY(mutex_);
};

// Waits on `decision` for at most `limit`. True only when the value true arrived in time; false for
// the value false, a closed channel or the end of the time. Closes the receiving end before returning.
boost::asio::awaitable<bool> wait_for_decision(DecisionChannel& decision, std::chrono::milliseconds limit);

}  // namespace varno
