// The pieces of a producer/consumer pass: a bounded channel between one sending
// and one receiving thread, guards that close either side when a scope ends, and a
// scoped thread that is always joined and reports whether its body threw.
//
// Channel states: open -> sender closed (the receiver drains what is queued, then
// receives nothing) or receiver closed (queued items are dropped, every send fails).
// Both may happen; nothing reopens.
//
// A sender blocked on a full channel lets its thread's checkpoint (checkpoint.hpp)
// in every 20 ms; what the checkpoint throws ends the send (the value is dropped).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "tallyframe/checkpoint.hpp"

namespace tallyframe {

template <class T>
class Channel {
 public:
  // Holds at most `capacity` items (0 counts as 1).
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value`, blocking while the channel is full. Returns false, and drops the
  // value, once the receiver has closed (also when that happens during the wait) or
  // after close().
  bool send(T value) {
    std::unique_lock lock(mutex_);
    auto room = [&] { return items_.size() < capacity_ || receiver_closed_; };
    if (checkpoint_installed()) {
      while (!not_full_.wait_for(lock, std::chrono::milliseconds(20), room)) {
        lock.unlock();
        checkpoint();
        lock.lock();
      }
    } else {
      not_full_.wait(lock, room);
    }
    if (receiver_closed_ || sender_closed_) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // The oldest queued item, blocking while none is queued and the sender is open.
  // Empty once the sender has closed and everything queued was received, or once the
  // receiver has closed.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || sender_closed_ || receiver_closed_; });
    if (items_.empty() || receiver_closed_) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  // The sender is done: wakes a waiting receiver; queued items stay receivable.
  void close() {
    {
      std::lock_guard lock(mutex_);
      sender_closed_ = true;
    }
    not_empty_.notify_all();
  }

  // The receiver is gone: drops queued items and wakes a blocked sender, whose send
  // then fails.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      dropped.swap(items_);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;  // guarded by mutex_, like the two flags
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

// Closes the sending side when the sender's scope ends, however it ends.
template <class T>
struct SenderCloser {
  Channel<T>& channel;
  ~SenderCloser() { channel.close(); }
};

// Closes the receiving side when the receiver's scope ends, so that a sender blocked
// on a full channel wakes and fails instead of waiting forever.
template <class T>
struct ReceiverCloser {
  Channel<T>& channel;
  ~ReceiverCloser() { channel.close_receiver(); }
};

// A thread scoped to its owner: joined by join() or at the latest by the destructor,
// so the body may borrow the owner's data. The body's exception, if any, is caught
// on the thread and kept for the joiner.
class ScopedThread {
 public:
  // Starts `body` on a new thread with the platform's default stack size. Does not
  // throw when the thread cannot be created: started() then returns false.
  explicit ScopedThread(std::function<void()> body) {
    try {
      thread_ = std::thread([this, body = std::move(body)] {
        try {
          body();
        } catch (...) {
          failure_ = std::current_exception();
        }
      });
    } catch (...) {
      // thread_ stays empty; started() reports it
    }
  }
  ScopedThread(const ScopedThread&) = delete;
  ScopedThread& operator=(const ScopedThread&) = delete;
  ~ScopedThread() {
    if (thread_.joinable()) thread_.join();
  }

  // Whether the thread was created.
  bool started() const { return started_ || thread_.joinable(); }

  // Waits for the body (once; later calls return at once). True when the thread ran
  // and its body returned normally; false when it threw or never started.
  bool join() {
    if (thread_.joinable()) {
      thread_.join();
      started_ = true;
    }
    return started_ && failure_ == nullptr;
  }

  // The body's exception after join(), else null.
  std::exception_ptr failure() const { return failure_; }

 private:
  std::thread thread_;
  bool started_ = false;  // set once joined, when thread_ is no longer joinable
  std::exception_ptr failure_;
};

}  // namespace tallyframe
