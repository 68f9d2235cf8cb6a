// The live feed of published sync statuses: one sender, any number of
// receivers. The broadcast keeps the last `capacity` statuses in a ring and
// each receiver has its own cursor into it, so a slow receiver falls behind
// alone and is told how many statuses it missed. A status sent while nobody
// is subscribed is discarded. Safe for use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tiv_k27_core/sync_status.hpp"

namespace tiv_k27_app::server {

using tiv_k27_core::sync::SyncStatus;

class Wakeup;

namespace detail {
struct BroadcastCore;
}

// The receiver fell more than the capacity behind; `missed` statuses were
// dropped for it and its next receive yields the oldest status still held.
struct BroadcastLagged {
  uint64_t missed = 0;
};
// Every sender is gone and nothing is left to receive.
struct BroadcastClosed {};

using BroadcastResult = std::variant<SyncStatus, BroadcastLagged, BroadcastClosed>;

class StatusReceiver {
 public:
  StatusReceiver(StatusReceiver&&) noexcept;
  StatusReceiver& operator=(StatusReceiver&&) noexcept;
  ~StatusReceiver();

  // The next result without waiting; nothing when no status is pending.
  std::optional<BroadcastResult> try_recv();
  // Waits until a result is available (cancellable), then gives it.
  boost::asio::awaitable<BroadcastResult> recv();
  // Waits until try_recv would give something or the waker was called. May
  // also wake up spuriously: callers test again.
  boost::asio::awaitable<void> wait();
  // A callable that wakes up wait() from any thread, so that a waiter can
  // combine this receiver with another event source (a timer). It does
  // nothing once the receiver is gone.
  std::function<void()> waker() const;

 private:
  friend class StatusBroadcast;
  StatusReceiver(std::shared_ptr<detail::BroadcastCore> core, std::shared_ptr<Wakeup> wakeup, uint64_t cursor);
  void release();

  std::shared_ptr<detail::BroadcastCore> core_;
  std::shared_ptr<Wakeup> wakeup_;
  uint64_t cursor_ = 0;  // sequence number of the next status to receive
};

class StatusBroadcast {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;

  explicit StatusBroadcast(std::size_t capacity = kDefaultCapacity);
  // Dropping the sender closes the broadcast for every receiver.
  ~StatusBroadcast();
  StatusBroadcast(const StatusBroadcast&) = delete;
  StatusBroadcast& operator=(const StatusBroadcast&) = delete;

  // Never waits. Returns how many receivers the status was queued for; 0
  // means nobody is subscribed and the status was discarded.
  std::size_t send(SyncStatus status) const;

  // A new receiver that sees only statuses sent from now on. Its wake-ups
  // are delivered through `executor`.
  StatusReceiver subscribe(boost::asio::any_io_executor executor) const;

  std::size_t receiver_count() const;
  std::size_t capacity() const;

 private:
  std::shared_ptr<detail::BroadcastCore> core_;
};

}  // namespace tiv_k27_app::server
