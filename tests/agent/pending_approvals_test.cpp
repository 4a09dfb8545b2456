// Registering, deciding, withdrawing and waiting for tool approvals.
#include "agent/pending_approvals.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "base/runtime.h"

namespace varno {
namespace {

using namespace std::chrono_literals;

TEST(PendingApprovals, DecisionReachesTheWaiterOnceAndWithdrawLeavesNothing) {
  Runtime rt(2);
  PendingApprovals approvals;
  rt.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    for (bool value : {true, false}) {
      auto ch = approvals.register_call("c1", ex);
      EXPECT_TRUE(approvals.decide("c1", value));
      EXPECT_FALSE(approvals.decide("c1", true));  // the second decision finds nothing
      EXPECT_EQ(co_await wait_for_decision(*ch, 5s), value);
      approvals.withdraw("c1");
    }
    EXPECT_FALSE(approvals.decide("never-registered", true));
    // No decision in time: declined, and a late decision finds nothing after the withdrawal.
    auto ch = approvals.register_call("c2", ex);
    EXPECT_FALSE(co_await wait_for_decision(*ch, 50ms));
    approvals.withdraw("c2");
    EXPECT_FALSE(approvals.decide("c2", true));
  }());
  EXPECT_EQ(approvals.size(), 0u);
}

TEST(PendingApprovals, ReplacedRegistrationDeclinesTheFirstWaiterAndTheNextDecisionGoesToTheSecond) {
  Runtime rt(2);
  PendingApprovals approvals;
  rt.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto first = approvals.register_call("same", ex);
    auto second = approvals.register_call("same", ex);
    EXPECT_FALSE(co_await wait_for_decision(*first, 60s));  // ends at once, not after the limit
    EXPECT_TRUE(approvals.decide("same", true));
    EXPECT_TRUE(co_await wait_for_decision(*second, 5s));
    // A decision for a waiter that has gone still finds the entry, and is dropped.
    auto gone = approvals.register_call("gone", ex);
    gone->close();
    EXPECT_TRUE(approvals.decide("gone", true));
  }());
}

}  // namespace
}  // namespace varno
