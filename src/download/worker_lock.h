// An asynchronous lock with one permit: coroutines wait for it without blocking a thread and get it
// in the order they asked. It guards nothing but its own possession (one worker per download id).
// Safe to use from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

namespace varno {

class WorkerLock : public std::enable_shared_from_this<WorkerLock> {
 public:
  // Holding the lock; releases it when destroyed (also when its coroutine is dropped).
  class Hold {
   public:
    explicit Hold(std::shared_ptr<WorkerLock> lock) : lock_(std::move(lock)) {}
    ~Hold() {
      if (lock_) lock_->release();
    }
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;

   private:
    std::shared_ptr<WorkerLock> lock_;
  };

  explicit WorkerLock(boost::asio::any_io_executor executor);

  // Waits until the lock is free and takes it.
  boost::asio::awaitable<Hold> acquire();
  // True while someone holds it.
  bool held() const;

 private:
  void release();

  // The permit is a value in a channel of capacity one: sending takes the lock (waiting while the
  // slot is full), receiving gives it back.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace varno
