// Ring of the last published statuses with one cursor per receiver.
#include "server/status_broadcast.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "server/wakeup.hpp"

namespace tiv_k27_app::server {

namespace detail {

// Fans each status out to the subscribed receivers through one ring guarded by a mutex. send
// appends under the lock and raises the wake-ups after releasing it; a receiver then compares its
// cursor with the ring's sequence range to see whether it lagged, has a status to copy or must
// wait. Receivers share ownership of this core, so statuses still held can be drained after the
// StatusBroadcast is destroyed.
struct BroadcastCore {
  // Zero becomes 1; otherwise send would drop each status right after pushing it.
  explicit BroadcastCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::deque<SyncStatus> ring;   // statuses [head_seq, head_seq + ring.size())
  uint64_t head_seq = 0;         // sequence number of ring.front()
  bool closed = false;
  std::vector<std::shared_ptr<Wakeup>> receivers;

  // One past the newest status: head_seq 5 with 3 held gives 8, the number the next send uses.
  uint64_t next_seq() const { return head_seq + ring.size(); }
};

}  // namespace detail

namespace {

// Called with a copy of the list after unlocking, so woken receivers don't contend with the
// notifier for the mutex.
void notify_all(const std::vector<std::shared_ptr<Wakeup>>& wakeups) {
  for (const auto& w : wakeups) w->notify();
}

}  // namespace

// ---- StatusReceiver ----

StatusReceiver::StatusReceiver(std::shared_ptr<detail::BroadcastCore> core, std::shared_ptr<Wakeup> wakeup,
                               uint64_t cursor)
    : core_(std::move(core)), wakeup_(std::move(wakeup)), cursor_(cursor) {}

StatusReceiver::StatusReceiver(StatusReceiver&& other) noexcept
    : core_(std::move(other.core_)), wakeup_(std::move(other.wakeup_)), cursor_(other.cursor_) {}

StatusReceiver& StatusReceiver::operator=(StatusReceiver&& other) noexcept {
  if (this != &other) {
    // Unregisters the old wake-up while core_ still points to its broadcast; otherwise it would
    // stay in that list and be counted.
    release();
    core_ = std::move(other.core_);
    wakeup_ = std::move(other.wakeup_);
    cursor_ = other.cursor_;
  }
  return *this;
}

StatusReceiver::~StatusReceiver() { release(); }

void StatusReceiver::release() {
  // Null after a move or an earlier release, which makes a repeated call harmless.
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    auto& list = core_->receivers;
    list.erase(std::remove(list.begin(), list.end(), wakeup_), list.end());
    if (list.empty()) {
      // Nobody can read the held statuses any more: free them.
      core_->head_seq = core_->next_seq();
      // Cleared only after head_seq has advanced, since next_seq() depends on the ring's size;
      // sequence numbers never go back.
      core_->ring.clear();
    }
  }
  core_.reset();
  wakeup_.reset();
}

std::optional<BroadcastResult> StatusReceiver::try_recv() {
  if (!core_) return BroadcastResult{BroadcastClosed{}};
  std::lock_guard lock(core_->mutex);
  // With capacity 2, cursor 0 and five sends, head_seq is 3: this reports 3 missed, and the next
  // call yields status 3.
  if (cursor_ < core_->head_seq) {
    const uint64_t missed = core_->head_seq - cursor_;
    cursor_ = core_->head_seq;
    return BroadcastResult{BroadcastLagged{missed}};
  }
  if (cursor_ < core_->next_seq()) {
    SyncStatus copy = core_->ring[static_cast<std::size_t>(cursor_ - core_->head_seq)];
    ++cursor_;
    return BroadcastResult{std::move(copy)};
  }
  // Tested last, so pending statuses are delivered before the close is reported.
  if (core_->closed) return BroadcastResult{BroadcastClosed{}};
  return std::nullopt;
}

boost::asio::awaitable<BroadcastResult> StatusReceiver::recv() {
  for (;;) {
    if (auto r = try_recv()) co_return std::move(*r);
    co_await wakeup_->wait();
  }
}

boost::asio::awaitable<void> StatusReceiver::wait() {
  if (!wakeup_) co_return;
  {
    std::lock_guard lock(core_->mutex);
    if (cursor_ != core_->next_seq() || core_->closed) co_return;
  }
  // A send after the unlock leaves the flag raised, so this wait returns at once and no wake-up is
  // lost.
  co_await wakeup_->wait();
}

std::function<void()> StatusReceiver::waker() const {
  // The weak pointer keeps a stored waker from extending the Wakeup's life.
  return [weak = std::weak_ptr<Wakeup>(wakeup_)] {
    if (auto w = weak.lock()) w->notify();
  };
}

// ---- StatusBroadcast ----

StatusBroadcast::StatusBroadcast(std::size_t capacity)
    : core_(std::make_shared<detail::BroadcastCore>(capacity)) {}

StatusBroadcast::~StatusBroadcast() {
  std::vector<std::shared_ptr<Wakeup>> wake;
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    wake = core_->receivers;
  }
  notify_all(wake);
}

std::size_t StatusBroadcast::send(SyncStatus status) const {
  std::vector<std::shared_ptr<Wakeup>> wake;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed || core_->receivers.empty()) return 0;
    core_->ring.push_back(std::move(status));
    if (core_->ring.size() > core_->capacity) {
      core_->ring.pop_front();
      ++core_->head_seq;
    }
    wake = core_->receivers;
  }
  notify_all(wake);
  return wake.size();
}

StatusReceiver StatusBroadcast::subscribe(boost::asio::any_io_executor executor) const {
  auto wakeup = std::make_shared<Wakeup>(std::move(executor));
  // Registering and reading next_seq() under one lock means a concurrent send is either wholly
  // before this receiver or seen by it.
  std::lock_guard lock(core_->mutex);
  core_->receivers.push_back(wakeup);
  return StatusReceiver(core_, std::move(wakeup), core_->next_seq());
}

std::size_t StatusBroadcast::receiver_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->receivers.size();
}

std::size_t StatusBroadcast::capacity() const { return core_->capacity; }

}  // namespace tiv_k27_app::server
