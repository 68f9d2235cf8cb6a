// Bounded single-producer, single-consumer queue of event-stream frames
// between one client's forwarder task and its response body. Dropping the
// sending end closes the channel for the receiver once the queued frames have
// been taken; dropping the receiving end makes every send (also one already
// waiting for room) fail.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tiv_k27_app::server {

namespace detail {
struct FrameChannelCore;
}

class FrameSender {
 public:
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&&) noexcept;
  ~FrameSender();

  // Queues the frame, waiting while the channel is full. False when the
  // receiving end is gone (the frame is dropped).
  boost::asio::awaitable<bool> send(std::string frame);
  // True once the receiving end is gone.
  bool closed() const;
  // Called (from the thread that drops it) when the receiving end goes, so
  // that a sender waiting on another source notices at once; called at once
  // when it is already gone.
  void on_close(std::function<void()> wake);

 private:
  friend std::pair<FrameSender, class FrameReceiver> make_frame_channel(boost::asio::any_io_executor, std::size_t);
  explicit FrameSender(std::shared_ptr<detail::FrameChannelCore> core) : core_(std::move(core)) {}
  void release();
  std::shared_ptr<detail::FrameChannelCore> core_;
};

class FrameReceiver {
 public:
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept;
  ~FrameReceiver();

  // The next queued frame without waiting.
  std::optional<std::string> try_recv();
  // True once the sending end is gone and every frame has been taken.
  bool finished() const;
  // Waits until a frame is queued, the channel is finished or the waker was
  // called. May also wake up spuriously: callers test again.
  boost::asio::awaitable<void> wait_ready();
  // A callable that wakes up wait_ready() from any thread, so that a waiter
  // can combine the channel with another event source (its socket). It does
  // nothing once the channel is gone.
  std::function<void()> waker() const;
  // The next frame, waiting for it; nothing once the channel is finished.
  boost::asio::awaitable<std::optional<std::string>> recv();

 private:
  friend std::pair<FrameSender, FrameReceiver> make_frame_channel(boost::asio::any_io_executor, std::size_t);
  explicit FrameReceiver(std::shared_ptr<detail::FrameChannelCore> core) : core_(std::move(core)) {}
  void release();
  std::shared_ptr<detail::FrameChannelCore> core_;
};

// A new channel holding at most `capacity` frames; wake-ups go through `executor`.
std::pair<FrameSender, FrameReceiver> make_frame_channel(boost::asio::any_io_executor executor, std::size_t capacity);

}  // namespace tiv_k27_app::server
