// Bounded frame queue of one event-stream client.
#include "server/frame_channel.hpp"

#include <deque>
#include <mutex>

#include "server/wakeup.hpp"

namespace tiv_k27_app::server {

namespace detail {

// Passes strings from one sender to one receiver through a bounded queue in a core that both ends
// share by shared_ptr and guard with one mutex. The sender pushes and raises readable, the
// receiver pops and raises writable, and both wait only after releasing the lock. An end that
// leaves sets its gone flag and wakes the other. Frames queued before the sender left can still be
// taken, while the receiver's departure discards them.
struct FrameChannelCore {
  // A capacity of 0 becomes 1: with 0, the size test in send could not succeed and the sender
  // would wait until the receiver left.
  FrameChannelCore(boost::asio::any_io_executor ex, std::size_t cap)
      : capacity(cap == 0 ? 1 : cap), readable(std::make_shared<Wakeup>(ex)), writable(std::make_shared<Wakeup>(ex)) {}

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::deque<std::string> frames;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> on_receiver_gone;
  // Raised for the receiver: a frame was queued or the sender left.
  const std::shared_ptr<Wakeup> readable;
  // Raised for the sender: room was made or the receiver left.
  const std::shared_ptr<Wakeup> writable;
};

}  // namespace detail

std::pair<FrameSender, FrameReceiver> make_frame_channel(boost::asio::any_io_executor executor, std::size_t capacity) {
  auto core = std::make_shared<detail::FrameChannelCore>(std::move(executor), capacity);
  return {FrameSender(core), FrameReceiver(core)};
}

// ---- FrameSender ----

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this != &other) {
    // Closes the channel held so far; overwriting core_ alone would leave its receiver waiting
    // with sender_gone still false.
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

FrameSender::~FrameSender() { release(); }

void FrameSender::release() {
  // Moving leaves the source's core_ null, so destroying a moved-from sender closes nothing.
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->sender_gone = true;
  }
  core_->readable->notify();
  core_.reset();
}

boost::asio::awaitable<bool> FrameSender::send(std::string frame) {
  if (!core_) co_return false;
  for (;;) {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receiver_gone) co_return false;
      if (core_->frames.size() < core_->capacity) {
        core_->frames.push_back(std::move(frame));
        core_->readable->notify();
        co_return true;
      }
    }
    // The frame is moved only when it is pushed, so it survives each wait. The loop tests again
    // because room and the receiver's departure raise the same wake-up.
    co_await core_->writable->wait();
  }
}

bool FrameSender::closed() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mutex);
  return core_->receiver_gone;
}

void FrameSender::on_close(std::function<void()> wake) {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    // Test and store share one lock with the receiver's release, which therefore either takes the
    // callback or has already set the flag, so a departure cannot slip between them.
    if (!core_->receiver_gone) {
      core_->on_receiver_gone = std::move(wake);
      return;
    }
  }
  if (wake) wake();
}

// ---- FrameReceiver ----

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

FrameReceiver::~FrameReceiver() { release(); }

void FrameReceiver::release() {
  if (!core_) return;
  std::function<void()> wake_sender;
  std::deque<std::string> dropped;  // freed outside the lock
  {
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
    dropped.swap(core_->frames);
    wake_sender.swap(core_->on_receiver_gone);
  }
  core_->writable->notify();
  // Runs after unlocking, as a callback that calls closed() would otherwise lock the same mutex
  // twice.
  if (wake_sender) wake_sender();
  core_.reset();
}

std::optional<std::string> FrameReceiver::try_recv() {
  if (!core_) return std::nullopt;
  std::optional<std::string> frame;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->frames.empty()) return std::nullopt;
    frame = std::move(core_->frames.front());
    core_->frames.pop_front();
  }
  core_->writable->notify();
  return frame;
}

bool FrameReceiver::finished() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mutex);
  return core_->sender_gone && core_->frames.empty();
}

boost::asio::awaitable<void> FrameReceiver::wait_ready() {
  if (!core_) co_return;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->frames.empty() || core_->sender_gone) co_return;
  }
  co_await core_->readable->wait();
}

std::function<void()> FrameReceiver::waker() const {
  if (!core_) return [] {};
  return [weak = std::weak_ptr<Wakeup>(core_->readable)] {
    if (auto w = weak.lock()) w->notify();
  };
}

boost::asio::awaitable<std::optional<std::string>> FrameReceiver::recv() {
  for (;;) {
    if (auto frame = try_recv()) co_return frame;
    // Tested after try_recv: a frame queued in between keeps finished() false, so it is taken on
    // the next pass.
    if (finished()) co_return std::nullopt;
    co_await wait_ready();
  }
}

}  // namespace tiv_k27_app::server
