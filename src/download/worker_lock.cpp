/*
 * Builds the lock on a channel with room for one value: a completed send is the acquisition and a
 * receive is the release. The Hold made by acquire() shares ownership of the lock, so the lock
 * outlives its holder; this requires the object to be owned by a shared_ptr.
 */
#include "download/worker_lock.h"

#include <boost/asio/use_awaitable.hpp>

namespace varno {

WorkerLock::WorkerLock(boost::asio::any_io_executor executor) : slot_(std::move(executor), 1) {}

boost::asio::awaitable<WorkerLock::Hold> WorkerLock::acquire() {
  co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return Hold(shared_from_this());
}

bool WorkerLock::held() const {
  // A channel is ready when a value can be received at once, which here means that the permit is
  // in the slot.
  return slot_.ready();
}

void WorkerLock::release() {
  // Never waits. Emptying the slot lets the next pending send, and with it the next waiting
  // coroutine, go on.
  slot_.try_receive([](boost::system::error_code) {});
}

}  // namespace varno
