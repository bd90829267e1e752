// The bounded channel and the scoped thread: order, bound, close and drain, a
// vanished receiver, thread failures.
// The thread-start failure test limits a forked child's address space: Linux only.
#if defined(__linux__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "tallyframe/channel.hpp"
#include "tallyframe/error.hpp"

using namespace tallyframe;

namespace {

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

TEST(items_arrive_in_order_then_end_after_close) {
  Channel<std::unique_ptr<int>> channel(2);  // move-only items
  std::vector<int> received;
  {
    ScopedThread receiver([&] {
      while (auto item = channel.receive()) received.push_back(**item);
    });
    SenderCloser<std::unique_ptr<int>> closer{channel};
    for (int i = 0; i < 1000; ++i) CHECK(channel.send(std::make_unique<int>(i)));
  }  // closer closes, then the receiver drains and is joined
  CHECK_EQ(received.size(), size_t{1000});
  bool ordered = true;
  for (size_t i = 0; i < received.size(); ++i)
    ordered = ordered && received[i] == static_cast<int>(i);
  CHECK(ordered);
}

TEST(send_blocks_while_full) {
  Channel<int> channel(2);
  std::atomic<int> sent{0};
  ScopedThread sender([&] {
    for (int i = 0; i < 3; ++i) {
      channel.send(i);
      ++sent;
    }
  });
  // Wait (generously, for loaded machines) until the two free slots are taken,
  // then give the third send time to pass if it wrongly would.
  for (int i = 0; i < 10000 && sent.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pause_briefly();
  CHECK_EQ(sent.load(), 2);
  CHECK_EQ(channel.receive().value_or(-1), 0);
  CHECK(sender.join());
  CHECK_EQ(sent.load(), 3);
  channel.close();
  CHECK_EQ(channel.receive().value_or(-1), 1);
  CHECK_EQ(channel.receive().value_or(-1), 2);
  CHECK(!channel.receive().has_value());
  CHECK(!channel.receive().has_value());
  CHECK(!channel.send(3));  // nothing is sent after close
}

TEST(receive_blocks_until_close) {
  Channel<int> channel(2);
  std::atomic<bool> ended{false};
  ScopedThread receiver([&] {
    CHECK(!channel.receive().has_value());
    ended = true;
  });
  pause_briefly();
  CHECK(!ended.load());
  channel.close();
  CHECK(receiver.join());
  CHECK(ended.load());
}

TEST(vanished_receiver_fails_a_blocked_sender) {
  Channel<int> channel(2);
  CHECK(channel.send(1));
  CHECK(channel.send(2));
  std::atomic<int> result{-1};
  ScopedThread sender([&] { result = channel.send(3) ? 1 : 0; });
  pause_briefly();
  CHECK_EQ(result.load(), -1);  // still blocked on the full channel
  {
    ReceiverCloser<int> closer{channel};
  }
  CHECK(sender.join());
  CHECK_EQ(result.load(), 0);
  CHECK(!channel.send(4));
  CHECK(!channel.receive().has_value());  // queued items were dropped
}

TEST(failing_receiver_unblocks_sender_and_is_reported_at_join) {
  // The receiver's body throws after one item, like a kernel refusing malformed input.
  Channel<int> channel(2);
  ScopedThread worker([&] {
    ReceiverCloser<int> closer{channel};
    channel.receive();
    internal_fault("kernel refused input");
  });
  bool stopped = false;
  for (int i = 0; i < 100 && !stopped; ++i) stopped = !channel.send(i);
  channel.close();
  CHECK(stopped);
  CHECK(worker.started());
  CHECK(!worker.join());
  CHECK(!worker.join());  // joining again reports the same
  bool kept = false;
  try {
    std::rethrow_exception(worker.failure());
  } catch (const InternalFault& fault) {
    kept = fault.message == "kernel refused input";
  }
  CHECK(kept);
}

TEST(scoped_thread_joins_on_destruction) {
  std::atomic<bool> ran{false};
  {
    ScopedThread thread([&] {
      pause_briefly();
      ran = true;
    });
    CHECK(thread.started());
  }
  CHECK(ran.load());
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(thread_that_cannot_start_is_reported) {
  // In a child whose address space has room for few more thread stacks: threads are
  // started (and kept alive) until one cannot be; cached stacks of ended threads may
  // serve the first few.
  pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max =
        pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (4 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    std::atomic<bool> release{false};
    std::vector<std::unique_ptr<ScopedThread>> threads;
    threads.reserve(1000);
    bool reported = false;
    while (threads.size() < 1000) {
      threads.push_back(std::make_unique<ScopedThread>([&] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }));
      if (!threads.back()->started()) {
        reported = !threads.back()->join();
        break;
      }
    }
    release = true;
    threads.clear();
    _exit(reported ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  CHECK(WIFEXITED(status));
  CHECK_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST_MAIN()
