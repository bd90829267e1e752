// The process-wide work-stealing thread pool behind parallel_for and fork_join.
//
// Participants. P - 1 worker threads, each owning a work queue, and any number of
// outside threads (Python threads, the mask rasteriser's worker) that call in; the
// outside threads share one extra queue, the injector. Queue 0 is the injector,
// queue i > 0 belongs to worker i.
//
// Splitting. A parallel_for frame halves its range: it pushes the right half as a
// task on its own queue and goes on with the left half until the half would hold
// fewer than min_task indices or the frame's leaf budget is spent; then it runs the
// leaf and waits for the halves it pushed. Each split halves the budget, so a call
// starts with about kLeavesPerThread leaves per thread; a task that another thread
// stole gets a fresh budget, so ranges keep splitting where threads run idle. This
// keeps 10,000 tiny tasks at a few hundred queue operations.
//
// Tasks live in the stack frame that pushed them: that frame returns only after each
// of its tasks has completed, and the completing thread touches nothing of the task
// or of its join after the final decrement.
//
// Waiting. A frame waiting for its tasks pops its own queue (newest first, usually
// its own tasks) or steals the oldest task (the largest range) from another queue,
// and runs it. It sleeps only while every queue is empty, so a waiting thread never
// blocks while work it depends on is queued: nested calls cannot deadlock.
//
// Sleeping. Idle workers and waiting frames spin briefly (IdleBackoff: pause
// instructions, then yields, for about kSpinNs in all), then sleep. The bound is
// short: a pool that keeps spinning burns cores that other processes on the machine
// (data loaders, training) could use. Idle workers sleep on worker_cv_ until epoch_
// (guarded by sleep_mutex_) changes. A waiting frame sleeps on its thread's own
// condition variable, listed with its join in join_waiters_, so that the end of a
// join wakes the one frame waiting for it: with one shared condition variable every
// join's end woke every waiting frame, and most of them went back to sleep. A push
// wakes one sleeping worker (else one sleeping frame, which runs queued work too)
// unless an idle worker is still spinning; a spinning worker that finds a task wakes
// one sleeper if more work is queued, so wake-ups spread as a chain.
// Lost wake-ups are excluded by store-then-load pairs on seq_cst atomics: a sleeper
// counts itself in before it checks for work (or for its join's end), a pusher (or
// completer) publishes before it checks for spinners and sleepers.
//
// Errors. A range that throws records the first exception of its call and sets the
// call's stop flag; frames stop splitting and leaves not yet started are skipped.
// The caller rethrows after its frame has waited for everything it pushed. A call
// made under a StopScope also reads that scope's flag wherever it reads its own stop
// flag, and hands it on to the calls nested in its ranges.
//
// fork(). The pool is never destroyed (threads are detached, the object leaked), so
// no destructor can run while workers sleep. In a child after fork() only the forking
// thread exists: the child handler forgets the pool, and the next call builds a new
// one sized from the child's affinity mask and cgroup quota.
//
// Thread limit. set_pool_thread_limit swaps the current pool for one built under
// the new cap. The old pool cannot be destroyed (its workers may still be finishing
// a call), so it is kept, asleep, in a list of set-aside pools keyed by their cap and
// taken back when that cap is set again: at most one pool per cap value ever exists.
#include "tallyframe/thread_pool.hpp"

// pthread_atfork: POSIX systems only; Windows has no fork().
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define TALLYFRAME_HAS_FORK 1
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "tallyframe/cpu_limit.hpp"
#include "tallyframe/error.hpp"

namespace tallyframe {
namespace {

constexpr size_t kMaxChildren = 16;  // pushes per frame
// Halving a budget below this bound never needs more than kMaxChildren pushes.
constexpr size_t kMaxBudget = size_t{1} << (kMaxChildren - 1);
constexpr size_t kLeavesPerThread = 8;        // initial leaf budget per thread
constexpr size_t kStolenLeavesPerThread = 2;  // fresh budget of a stolen task
// Idle threads poll the queues this long before they sleep: long enough for a
// task pushed right after a thread ran dry, short against the time slice of a
// process. At 15 threads, 30 us spent twice the CPU on polling that 10 us does,
// and bought no speed.
constexpr uint64_t kSpinNs = 10'000;
constexpr int kPauseRounds = 12;  // rounds of 1, 2, 4, ... 32 pause instructions

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The spinning of one idle stretch: first pause instructions (a task pushed
// meanwhile is picked up within a microsecond), then yields to other threads, until
// kSpinNs have passed; then spin() returns false and the thread should sleep.
class IdleBackoff {
 public:
  bool spin() {
    if (rounds_ < kPauseRounds) {
      const int pauses = 1 << std::min(rounds_, 5);
      for (int i = 0; i < pauses; ++i) cpu_pause();
      if (rounds_++ == 0) since_ = now_ns();
      return true;
    }
    if (now_ns() - since_ >= kSpinNs) {
      rounds_ = 0;
      return false;
    }
    std::this_thread::yield();
    return true;
  }
  void reset() { rounds_ = 0; }

 private:
  int rounds_ = 0;
  uint64_t since_ = 0;
};

struct Join {
  std::atomic<size_t> pending{0};  // pushed tasks not yet completed
};

// A frame asleep until its join ends (or work is pushed), in the pool's list of them.
struct JoinWaiter {
  uintptr_t join;  // the address of the Join: completers compare it and never dereference it
  std::condition_variable* cv;
  bool woken = false;
  JoinWaiter* next = nullptr;
};

// One parallel_for call.
struct Call {
  const std::function<void(size_t, size_t)>* body = nullptr;
  size_t min_task = 1;
  const std::atomic<bool>* cancel = nullptr;  // the caller's StopScope flag, if any
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // written once, by the range that set `failed`

  bool stopped() const {
    return stop.load(std::memory_order_relaxed) ||
           (cancel != nullptr && cancel->load(std::memory_order_relaxed));
  }
};

struct RangeTask {
  Call* call;
  Join* parent;
  size_t begin;
  size_t end;
  size_t budget;
  size_t pusher;  // queue index of the thread that pushed it
};

// Guards a work queue. Its critical sections are a few instructions long, so waiting
// spins (yielding after a while) instead of sleeping in the kernel.
class SpinLock {
 public:
  bool try_lock() {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void lock() {
    for (int spins = 0; !try_lock(); ++spins) {
      if (spins < 64) {
        cpu_pause();
      } else {
        std::this_thread::yield();
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// A double-ended queue of task pointers: the owner pushes and pops at the back,
// thieves take from the front. A lock is enough: with adaptive splitting a call
// makes few queue operations.
struct alignas(64) WorkQueue {
  SpinLock lock;
  std::vector<RangeTask*> ring = std::vector<RangeTask*>(64);  // capacity: a power of two
  size_t head = 0;
  size_t count = 0;
  std::atomic<size_t> size{0};  // == count, for lock-free emptiness checks

  // False when the queue is full and cannot grow (out of memory).
  bool push(RangeTask* task) {
    std::lock_guard guard(lock);
    if (count == ring.size()) {
      try {
        std::vector<RangeTask*> grown(ring.size() * 2);
        for (size_t i = 0; i < count; ++i) grown[i] = ring[(head + i) & (ring.size() - 1)];
        ring.swap(grown);
        head = 0;
      } catch (...) {
        return false;
      }
    }
    ring[(head + count) & (ring.size() - 1)] = task;
    size.store(++count, std::memory_order_seq_cst);  // pairs with the sleepers' check
    return true;
  }

  RangeTask* pop_back() {
    std::lock_guard guard(lock);
    if (count == 0) return nullptr;
    size.store(--count, std::memory_order_relaxed);
    return ring[(head + count) & (ring.size() - 1)];
  }

  // Thieves do not wait for a busy queue: they try the next one.
  RangeTask* steal() {
    std::unique_lock guard(lock, std::try_to_lock);
    if (!guard.owns_lock() || count == 0) return nullptr;
    RangeTask* task = ring[head];
    head = (head + 1) & (ring.size() - 1);
    size.store(--count, std::memory_order_relaxed);
    return task;
  }
};

class Pool;

thread_local Pool* tls_pool = nullptr;                     // the pool this thread is a worker of
thread_local size_t tls_queue = 0;                         // its queue index there
thread_local const std::atomic<bool>* tls_stop = nullptr;  // stop flag of the running range's call
thread_local const std::atomic<bool>* tls_cancel = nullptr;  // StopScope flag in effect here
thread_local size_t tls_victim = 0;                          // where the next steal starts

class Pool {
 public:
  explicit Pool(size_t threads) : queues_(threads) {
    for (auto& queue : queues_) queue = std::make_unique<WorkQueue>();
    size_t started = 0;
    for (size_t i = 1; i < threads; ++i) {
      try {
        std::thread([this, i] { worker_main(i); }).detach();
        ++started;
      } catch (...) {
        break;  // fewer workers than CPUs; their queues stay empty
      }
    }
    parallelism_ = started + 1;
    initial_budget_ = std::min(kMaxBudget, parallelism_ * kLeavesPerThread);
    stolen_budget_ = std::min(kMaxBudget, parallelism_ * kStolenLeavesPerThread);
  }

  size_t parallelism() const { return parallelism_; }

  // Queue index of the calling thread: its own for a worker, else the injector.
  size_t self_index() const { return tls_pool == this ? tls_queue : 0; }

  void run_call(Call& call, size_t n) { run_frame(call, 0, n, initial_budget_, self_index()); }

 private:
  [[noreturn]] void worker_main(size_t index) {
    tls_pool = this;
    tls_queue = index;
    for (;;) {
      spinning_.fetch_add(1, std::memory_order_seq_cst);
      RangeTask* task = nullptr;
      IdleBackoff backoff;
      while ((task = find_task(index)) == nullptr) {
        if (!backoff.spin()) {
          spinning_.fetch_sub(1, std::memory_order_seq_cst);
          sleep();
          spinning_.fetch_add(1, std::memory_order_seq_cst);
        }
      }
      spinning_.fetch_sub(1, std::memory_order_seq_cst);
      hand_on_wake_up();
      execute(task, index);
    }
  }

  // Splits [begin, end) as far as the budget and min_task allow, runs the leftmost
  // leaf and waits for the pushed halves. Never throws.
  void run_frame(Call& call, size_t begin, size_t end, size_t budget, size_t self) {
    Join join;
    std::array<RangeTask, kMaxChildren> children;
    size_t pushed = 0;
    while (pushed < kMaxChildren && budget > 1 && (end - begin) / 2 >= call.min_task &&
           !call.stopped()) {
      size_t mid = begin + (end - begin) / 2;
      budget /= 2;
      children[pushed] = RangeTask{&call, &join, mid, end, budget, self};
      join.pending.fetch_add(1, std::memory_order_relaxed);
      if (!push(self, &children[pushed])) {
        join.pending.fetch_sub(1, std::memory_order_relaxed);
        break;  // the leaf takes the rest
      }
      ++pushed;
      end = mid;
    }
    run_leaf(call, begin, end);
    if (pushed != 0) wait(join, self);
  }

  static void run_leaf(Call& call, size_t begin, size_t end) {
    if (call.stopped()) return;
    const std::atomic<bool>* saved = tls_stop;
    const std::atomic<bool>* saved_cancel = tls_cancel;
    tls_stop = &call.stop;
    tls_cancel = call.cancel;
    try {
      (*call.body)(begin, end);
    } catch (...) {
      if (!call.failed.exchange(true, std::memory_order_acq_rel))
        call.error = std::current_exception();
      call.stop.store(true, std::memory_order_relaxed);
    }
    tls_stop = saved;
    tls_cancel = saved_cancel;
  }

  void execute(RangeTask* task, size_t self) {
    Call& call = *task->call;
    Join* parent = task->parent;
    size_t begin = task->begin;
    size_t end = task->end;
    size_t budget = task->pusher == self ? task->budget : std::max(task->budget, stolen_budget_);
    run_frame(call, begin, end, budget, self);
    // After this decrement the parent frame may return: touch only the pool. Its
    // waiter unlists itself under sleep_mutex_, so a listed waiter is still alive.
    const auto key = reinterpret_cast<uintptr_t>(parent);
    if (parent->pending.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        join_sleepers_.load(std::memory_order_seq_cst) != 0) {
      std::lock_guard lock(sleep_mutex_);
      for (JoinWaiter* w = join_waiters_; w != nullptr; w = w->next) {
        if (w->join == key) {
          w->woken = true;
          w->cv->notify_one();
          break;
        }
      }
    }
  }

  // Pushes skip the wake-up while an idle worker spins: the worker that found the
  // task hands it on, if more work is queued.
  void hand_on_wake_up() {
    if (spinning_.load(std::memory_order_seq_cst) == 0 &&
        sleepers_.load(std::memory_order_seq_cst) != 0 && work_queued()) {
      wake_one();
    }
  }

  bool push(size_t self, RangeTask* task) {
    if (!queues_[self]->push(task)) return false;
    if (spinning_.load(std::memory_order_seq_cst) == 0 &&
        sleepers_.load(std::memory_order_seq_cst) != 0) {
      wake_one();
    }
    return true;
  }

  // Wakes an idle worker, or a waiting frame when no worker sleeps (it runs queued
  // work too).
  void wake_one() {
    std::unique_lock lock(sleep_mutex_);
    if (sleepers_.load(std::memory_order_relaxed) >
        join_sleepers_.load(std::memory_order_relaxed)) {
      ++epoch_;
      lock.unlock();
      worker_cv_.notify_one();
      return;
    }
    for (JoinWaiter* w = join_waiters_; w != nullptr; w = w->next) {
      if (!w->woken) {
        w->woken = true;
        w->cv->notify_one();
        return;
      }
    }
  }

  bool work_queued() const {
    for (const auto& queue : queues_)
      if (queue->size.load(std::memory_order_seq_cst) != 0) return true;
    return false;
  }

  // The newest task of the own queue, else the oldest of another queue.
  RangeTask* find_task(size_t self) {
    WorkQueue& own = *queues_[self];
    if (own.size.load(std::memory_order_relaxed) != 0) {
      if (RangeTask* task = own.pop_back()) return task;
    }
    size_t n = queues_.size();
    size_t start = tls_victim++;
    for (size_t k = 0; k < n; ++k) {
      WorkQueue& victim = *queues_[(start + k) % n];
      if (&victim != &own && victim.size.load(std::memory_order_relaxed) != 0) {
        if (RangeTask* task = victim.steal()) return task;
      }
    }
    return nullptr;
  }

  void wait(Join& join, size_t self) {
    IdleBackoff backoff;
    while (join.pending.load(std::memory_order_acquire) != 0) {
      if (RangeTask* task = find_task(self)) {
        execute(task, self);
        backoff.reset();
      } else if (!backoff.spin()) {
        wait_asleep(join);
      }
    }
  }

  // An idle worker: sleeps until the epoch moves, unless work is queued.
  void sleep() {
    std::unique_lock lock(sleep_mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (!work_queued()) {
      uint64_t seen = epoch_;
      worker_cv_.wait(lock, [&] { return epoch_ != seen; });
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  // A waiting frame: sleeps until `join` ends or a push wakes it, unless work is
  // queued or the join has ended already.
  void wait_asleep(const Join& join) {
    // On the frame, not thread_local: a thread_local with a destructor crashes or
    // hangs at thread exit under mingw-w64's emulated TLS, and it costs nothing here.
    std::condition_variable cv;
    JoinWaiter self{reinterpret_cast<uintptr_t>(&join), &cv};
    std::unique_lock lock(sleep_mutex_);
    self.next = join_waiters_;
    join_waiters_ = &self;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    join_sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (!work_queued() && join.pending.load(std::memory_order_seq_cst) != 0) {
      cv.wait(lock, [&] { return self.woken; });
    }
    join_sleepers_.fetch_sub(1, std::memory_order_relaxed);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    JoinWaiter** link = &join_waiters_;
    while (*link != &self) link = &(*link)->next;
    *link = self.next;
  }

  std::vector<std::unique_ptr<WorkQueue>> queues_;
  size_t parallelism_ = 1;
  size_t initial_budget_ = 1;
  size_t stolen_budget_ = 1;
  alignas(64) std::atomic<size_t> spinning_{0};  // idle workers looking for work, not asleep
  std::atomic<size_t> sleepers_{0};
  std::atomic<size_t> join_sleepers_{0};  // sleepers waiting for a join
  std::mutex sleep_mutex_;
  std::condition_variable worker_cv_;   // idle workers
  uint64_t epoch_ = 0;                  // guarded by sleep_mutex_
  JoinWaiter* join_waiters_ = nullptr;  // frames asleep in wait_asleep, guarded likewise
};

std::atomic<Pool*> g_pool{nullptr};
std::mutex g_create_mutex;  // held across fork() so a child never inherits it locked
size_t g_thread_limit = 0;  // guarded by g_create_mutex; 0: no cap
std::vector<std::pair<size_t, Pool*>>* g_set_aside = nullptr;  // (cap, pool), guarded likewise

size_t capped(size_t cpus) { return g_thread_limit == 0 ? cpus : std::min(cpus, g_thread_limit); }

#if defined(TALLYFRAME_HAS_FORK)
void before_fork() { g_create_mutex.lock(); }
void after_fork_in_parent() { g_create_mutex.unlock(); }
void after_fork_in_child() {
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_set_aside = nullptr;  // their threads do not exist here
  tls_pool = nullptr;
  g_create_mutex.unlock();
}
#endif

Pool& pool() {
  Pool* pool = g_pool.load(std::memory_order_acquire);
  if (pool != nullptr) [[likely]]
    return *pool;
  std::lock_guard lock(g_create_mutex);
#if defined(TALLYFRAME_HAS_FORK)
  static bool fork_handlers = false;
  if (!fork_handlers) {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    fork_handlers = true;
  }
#endif
  pool = g_pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    pool = new Pool(capped(usable_cpus()));  // never deleted, see above
    g_pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

}  // namespace

size_t pool_parallelism() { return pool().parallelism(); }

void set_pool_thread_limit(size_t threads) {
  std::lock_guard lock(g_create_mutex);
  if (threads == g_thread_limit) return;
  if (g_set_aside == nullptr) g_set_aside = new std::vector<std::pair<size_t, Pool*>>();  // leaked
  Pool* current = g_pool.load(std::memory_order_relaxed);
  Pool* next = nullptr;
  for (auto it = g_set_aside->begin(); it != g_set_aside->end(); ++it) {
    if (it->first == threads) {
      next = it->second;
      g_set_aside->erase(it);
      break;
    }
  }
  if (current != nullptr) g_set_aside->emplace_back(g_thread_limit, current);
  g_thread_limit = threads;
  g_pool.store(next, std::memory_order_release);
}

size_t pool_thread_limit() {
  std::lock_guard lock(g_create_mutex);
  return g_thread_limit;
}

void parallel_for(size_t n, size_t min_task,
                  const std::function<void(size_t begin, size_t end)>& body) {
  if (n == 0) return;
  const std::atomic<bool>* cancel = tls_cancel;
  auto cancelled = [cancel] {
    return cancel != nullptr && cancel->load(std::memory_order_acquire);
  };
  if (cancelled()) throw Cancelled{};
  min_task = std::max<size_t>(min_task, 1);
  Pool& p = pool();
  if (p.parallelism() == 1 || n / 2 < min_task) {
    body(0, n);
  } else {
    Call call;
    call.body = &body;
    call.min_task = min_task;
    call.cancel = cancel;
    p.run_call(call, n);
    if (call.failed.load(std::memory_order_acquire)) std::rethrow_exception(call.error);
  }
  // Ranges may have been skipped or given up early: the result is incomplete.
  if (cancelled()) throw Cancelled{};
}

void fork_join(const std::function<void()>& a, const std::function<void()>& b) {
  parallel_for(2, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) i == 0 ? a() : b();
  });
}

bool parallel_stop_requested() {
  return (tls_stop != nullptr && tls_stop->load(std::memory_order_relaxed)) ||
         (tls_cancel != nullptr && tls_cancel->load(std::memory_order_relaxed));
}

StopScope::StopScope(const std::atomic<bool>& flag) : saved_(tls_cancel) { tls_cancel = &flag; }

StopScope::~StopScope() { tls_cancel = saved_; }

}  // namespace tallyframe
