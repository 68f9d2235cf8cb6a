// A wake-up flag for one waiting coroutine that any thread may raise: the
// building block of the status broadcast and the per-client frame channel.
// Raises while the flag is up merge into one, so a waiter re-checks its own
// condition after every wake-up.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tiv_k27_app::server {

namespace detail {

// Set when the execution context shuts down. Its pending waits are abandoned
// then, and raising a flag afterwards must not touch them.
class WakeupShutdownFlag : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit WakeupShutdownFlag(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), flag(std::make_shared<std::atomic<bool>>(false)) {}
  const std::shared_ptr<std::atomic<bool>> flag;

 private:
  void shutdown() override { flag->store(true); }
};

}  // namespace detail

class Wakeup {
 public:
  // The channel is created first so that the shutdown flag's service is
  // registered after the channel's and therefore shut down before it.
  explicit Wakeup(const boost::asio::any_io_executor& executor)
      : channel_(executor, 1),
        shutting_down_(boost::asio::use_service<detail::WakeupShutdownFlag>(
                           boost::asio::query(executor, boost::asio::execution::context))
                           .flag) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Raises the flag. Never blocks; the waiter is resumed through its own executor.
  void notify() {
    if (!shutting_down_->load()) channel_.try_send(boost::system::error_code{});
  }

  // Waits until the flag is up, then lowers it.
  boost::asio::awaitable<void> wait() { co_await channel_.async_receive(boost::asio::use_awaitable); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  std::shared_ptr<std::atomic<bool>> shutting_down_;
};

}  // namespace tiv_k27_app::server
