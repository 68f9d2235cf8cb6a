// Test helper: an io_context run by a few worker threads, and a way to run a
// coroutine on it from a plain test body and wait (bounded) for its result.
//
//   tiv_k27_test::IoPool pool(4);
//   auto response = pool.run(client->send(request));          // waits at most 30 s
//   auto r2 = pool.run(some_coroutine(), std::chrono::seconds(5));
//
// run() rethrows an exception thrown by the coroutine and throws
// std::runtime_error when the time runs out.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tiv_k27_test {

class IoPool {
 public:
  explicit IoPool(int threads = 4) : work_(boost::asio::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~IoPool() { stop(); }
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Stops the context and joins the threads (also done by the destructor).
  void stop() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto fut = boost::asio::co_spawn(ioc_, std::move(op), boost::asio::use_future);
    if (fut.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return fut.get();
  }

  // Starts the coroutine and gives its future at once, for work run side by side.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(ioc_, std::move(op), boost::asio::use_future);
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tiv_k27_test
