// The work-stealing pool: coverage of ranges, task sizes, nesting, errors, concurrent
// callers and use after fork().
// fork() and the affinity mask are Linux's here: those tests run there only.
#if defined(__linux__)
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "tallyframe/cpu_limit.hpp"
#include "tallyframe/error.hpp"
#include "tallyframe/thread_pool.hpp"

using namespace tallyframe;

#if defined(__SANITIZE_THREAD__)
// The fork test starts threads in the child of a multi-threaded process, which the
// thread sanitizer refuses by default.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

struct Coverage {
  std::unique_ptr<std::atomic<int>[]> hits;
  size_t n;
  std::mutex mutex;
  std::vector<std::pair<size_t, size_t>> ranges;

  explicit Coverage(size_t size) : hits(new std::atomic<int>[size]), n(size) {
    for (size_t i = 0; i < n; ++i) hits[i] = 0;
  }
  void record(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
    std::lock_guard lock(mutex);
    ranges.emplace_back(begin, end);
  }
  bool each_once() const {
    for (size_t i = 0; i < n; ++i)
      if (hits[i].load() != 1) return false;
    return true;
  }
};

#if defined(__linux__)
// Runs `child` in a forked process and returns its exit status (-1 on a signal).
int in_child(const std::function<int()>& child) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);  // a hang in the child fails the test instead of blocking it
    _exit(child());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

size_t nested_sum(size_t depth) {
  if (depth == 0) return 1;
  std::atomic<size_t> sum{0};
  parallel_for(4, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) sum += nested_sum(depth - 1);
  });
  return sum.load();
}

uint64_t fib(unsigned n) {
  if (n < 2) return n;
  uint64_t a = 0, b = 0;
  fork_join([&] { a = fib(n - 1); }, [&] { b = fib(n - 2); });
  return a + b;
}

}  // namespace

TEST(parallelism_follows_affinity_mask_and_quota) {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  CHECK_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  CHECK(pool_parallelism() <= static_cast<size_t>(CPU_COUNT(&set)));
#endif
  CHECK_EQ(pool_parallelism(), usable_cpus());
}

TEST(ranges_cover_each_index_once_and_honour_min_task) {
  const std::vector<std::pair<size_t, size_t>> rows = {
      {0, 1},    {1, 1},     {7, 3},      {64, 64},    {127, 64},
      {1000, 1}, {10000, 1}, {10000, 64}, {100003, 7}, {50, 0},
  };
  for (const auto& [n, min_task] : testing::rows(rows)) {
    Coverage coverage(n);
    parallel_for(n, min_task, [&](size_t begin, size_t end) { coverage.record(begin, end); });
    CHECK(coverage.each_once());
    size_t least = std::min(n, std::max<size_t>(min_task, 1));
    for (const auto& [begin, end] : coverage.ranges) CHECK(end - begin >= least);
    if (n == 0) CHECK(coverage.ranges.empty());
  }
}

TEST(small_task_sizes_spread_over_threads) {
  if (pool_parallelism() < 2) return;
  std::mutex mutex;
  std::vector<std::thread::id> seen;
  parallel_for(1000, 1, [&](size_t, size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mutex);
    if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end())
      seen.push_back(std::this_thread::get_id());
  });
  CHECK(seen.size() >= 2);
}

TEST(parallel_map_keeps_order) {
  auto squares = parallel_map<std::string>(5000, 3, [](size_t i) { return std::to_string(i * i); });
  CHECK_EQ(squares.size(), size_t{5000});
  bool ordered = true;
  for (size_t i = 0; i < squares.size(); ++i)
    ordered = ordered && squares[i] == std::to_string(i * i);
  CHECK(ordered);
  CHECK(parallel_map<int>(0, 1, [](size_t) { return 1; }).empty());
}

TEST(nested_calls_do_not_deadlock) {
  CHECK_EQ(nested_sum(7), size_t{16384});  // 4^7 leaves through 7 levels of parallel_for
  CHECK_EQ(fib(22), uint64_t{17711});      // about 28,000 nested fork_joins

  // A slot job per category that fans out over its groups on the same pool.
  std::atomic<size_t> groups{0};
  parallel_for(80, 1, [&](size_t begin, size_t end) {
    for (size_t slot = begin; slot < end; ++slot) {
      parallel_for(500 + slot * 13, 64, [&](size_t b, size_t e) { groups += e - b; });
    }
  });
  size_t expected = 0;
  for (size_t slot = 0; slot < 80; ++slot) expected += 500 + slot * 13;
  CHECK_EQ(groups.load(), expected);
}

TEST(first_exception_reaches_caller_after_started_ranges_finish) {
  std::atomic<int> active{0};
  std::atomic<size_t> done{0};
  bool caught = false;
  try {
    parallel_for(10000, 1, [&](size_t begin, size_t end) {
      ++active;
      if (begin == 0) {
        --active;
        fail(ErrorKind::kValue, "bad row 0");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done += end - begin;
      --active;
    });
  } catch (const UserError& error) {
    caught = error.kind == ErrorKind::kValue && error.message == "bad row 0";
    CHECK_EQ(active.load(), 0);  // every started range has finished
  }
  CHECK(caught);
  CHECK(done.load() < 5000);  // the rest was skipped
}

TEST(exceptions_of_any_type_propagate_through_nesting) {
  bool caught_fault = false;
  try {
    parallel_for(64, 1, [](size_t begin, size_t end) {
      for (size_t outer = begin; outer < end; ++outer) {
        parallel_for(64, 1, [&](size_t b, size_t e) {
          if (outer == 17 && b <= 40 && 40 < e) internal_fault("index out of bounds");
        });
      }
    });
  } catch (const InternalFault& fault) {
    caught_fault = fault.message == "index out of bounds";
  }
  CHECK(caught_fault);

  bool caught_int = false;
  try {
    fork_join([] {}, [] { throw 42; });
  } catch (int value) {
    caught_int = value == 42;
  }
  CHECK(caught_int);

  // A stopped call is visible to its long ranges. The failing range waits for the
  // long one to start: a call stopped before a range starts skips that range.
  std::atomic<bool> saw_stop{false}, started{false};
  try {
    parallel_for(2, 1, [&](size_t begin, size_t) {
      if (begin == 1) {
        for (int i = 0; i < 2000 && !started; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw 1;
      }
      started = true;
      for (int i = 0; i < 2000 && !parallel_stop_requested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      saw_stop = parallel_stop_requested();
    });
  } catch (int) {
  }
  if (pool_parallelism() >= 2) CHECK(saw_stop.load());
  CHECK(!parallel_stop_requested());
}

TEST(concurrent_callers_are_independent) {
  constexpr int kCallers = 8;
  std::vector<int> ok(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([c, &ok] {
      bool good = true;
      for (int round = 0; round < 30; ++round) {
        if (c == 0) {  // one caller fails every call; the others must not notice
          try {
            parallel_for(1000, 1, [](size_t begin, size_t end) {
              if (begin <= 500 && 500 < end) throw 7;
            });
            good = false;
          } catch (int) {
          }
          continue;
        }
        std::atomic<size_t> sum{0};
        parallel_for(200, 8, [&](size_t begin, size_t end) {
          for (size_t i = begin; i < end; ++i) {
            parallel_for(i, 16, [&](size_t b, size_t e) { sum += e - b; });
          }
        });
        good = good && sum.load() == 199 * 200 / 2;
      }
      ok[static_cast<size_t>(c)] = good;
    });
  }
  for (auto& caller : callers) caller.join();
  CHECK_EQ(ok, std::vector<int>(kCallers, 1));
}

TEST(each_waiting_caller_wakes_when_its_own_range_ends) {
  // Each caller's second index is slow, so the caller runs out of work, falls asleep
  // waiting for it, and only that range's end can wake it; the callers finish in
  // turn, so a wake-up meant for one of them must not be taken by another.
  constexpr int kCallers = 4;
  std::vector<int> done(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([c, &done] {
      for (int round = 0; round < 5; ++round) {
        parallel_for(2, 1, [c](size_t begin, size_t end) {
          if (end == 2 && begin <= 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + 3 * c));
        });
      }
      done[static_cast<size_t>(c)] = 1;
    });
  }
  for (auto& caller : callers) caller.join();
  CHECK_EQ(done, std::vector<int>(kCallers, 1));
}

#if defined(__linux__)
TEST(fork_child_rebuilds_the_pool) {
  std::atomic<size_t> warm{0};
  parallel_for(1000, 1, [&](size_t b, size_t e) { warm += e - b; });  // the parent's pool exists
  int status = in_child([] {
    Coverage coverage(20000);
    parallel_for(20000, 1, [&](size_t begin, size_t end) { coverage.record(begin, end); });
    return coverage.each_once() && nested_sum(4) == 256 ? 0 : 1;
  });
  CHECK_EQ(status, 0);

  // A child restricted to one CPU builds a pool of that size.
  status = in_child([] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &set)) ++cpu;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return 2;
    Coverage coverage(100);
    parallel_for(100, 1, [&](size_t begin, size_t end) { coverage.record(begin, end); });
    return pool_parallelism() == 1 && coverage.each_once() ? 0 : 1;
  });
  CHECK_EQ(status, 0);
  parallel_for(1000, 1,
               [&](size_t b, size_t e) { warm += e - b; });  // the parent's pool still works
  CHECK_EQ(warm.load(), size_t{2000});
}
#endif

TEST(a_stop_scope_cancels_the_calls_of_its_thread_and_their_nested_calls) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> ranges{0};
  bool cancelled = false;
  try {
    const StopScope scope(stop);
    parallel_for(10000, 1, [&](size_t, size_t) {
      parallel_for(1000, 1, [&](size_t, size_t) {
        if (ranges.fetch_add(1) == 10) stop.store(true);
        while (!parallel_stop_requested() && ranges.load() < 10) std::this_thread::yield();
      });
    });
  } catch (const Cancelled&) {
    cancelled = true;
  }
  CHECK(cancelled);
  CHECK(ranges.load() < 10000);  // most ranges were skipped
  CHECK(!parallel_stop_requested());
  // Another call on the same thread, outside the scope, runs in full.
  std::atomic<size_t> count{0};
  parallel_for(100, 1, [&](size_t begin, size_t end) { count += end - begin; });
  CHECK_EQ(count.load(), size_t{100});
  // A call started under a set flag does not start at all, even a small one.
  bool refused = false;
  try {
    const StopScope scope(stop);
    parallel_for(1, 1, [&](size_t, size_t) { CHECK(false); });
  } catch (const Cancelled&) {
    refused = true;
  }
  CHECK(refused);
}

TEST(thread_limit_caps_the_pool_and_takes_back_set_aside_pools) {
  const size_t cpus = pool_parallelism();
  std::mutex mutex;
  std::vector<std::thread::id> seen;
  auto distinct_threads = [&] {
    seen.clear();
    parallel_for(200, 1, [&](size_t, size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(mutex);
      if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end())
        seen.push_back(std::this_thread::get_id());
    });
    return seen.size();
  };
  set_pool_thread_limit(2);
  CHECK_EQ(pool_thread_limit(), size_t{2});
  const size_t capped = std::min<size_t>(cpus, 2);
  CHECK_EQ(pool_parallelism(), capped);
  CHECK(distinct_threads() <= 2);
  set_pool_thread_limit(1);
  CHECK_EQ(pool_parallelism(), size_t{1});
  CHECK_EQ(distinct_threads(), size_t{1});
  CHECK_EQ(nested_sum(3), size_t{64});
  set_pool_thread_limit(cpus + 100);  // a cap above the CPU count changes nothing
  CHECK_EQ(pool_parallelism(), cpus);
  set_pool_thread_limit(0);
  CHECK_EQ(pool_thread_limit(), size_t{0});
  CHECK_EQ(pool_parallelism(), cpus);
  Coverage coverage(10000);
  parallel_for(10000, 1, [&](size_t begin, size_t end) { coverage.record(begin, end); });
  CHECK(coverage.each_once());
}

TEST_MAIN()
