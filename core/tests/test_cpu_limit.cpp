// The CPU count of a process: cgroup quota texts and the walk up a cgroup tree.
#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "check.hpp"
#include "tallyframe/cpu_limit.hpp"

using namespace tallyframe;
namespace fs = std::filesystem;

namespace {

// A scratch directory standing in for /sys/fs/cgroup.
struct Tree {
  fs::path root;
  Tree() {
    // mkdtemp's job, portably: a fresh name, created by us alone.
    std::random_device entropy;
    // create_directory returns false when the directory already exists, so a name clash draws
    // another number; a real failure such as a missing temp directory throws and ends the loop.
    do {
      root = fs::temp_directory_path() / ("cgroup-" + std::to_string(entropy()));
    } while (!fs::create_directory(root));
  }
  ~Tree() { fs::remove_all(root); }
  // Writing the same path again replaces its text. The stream is a temporary, closed at the end of
  // the statement, so the text is on disk before the code under test reads it.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << text;
  }
};

}  // namespace

TEST(cpu_max_texts) {
  // The expected count is quota over period, rounded up: 150000 / 100000 = 1.5 gives 2, and 0.5
  // gives 1. Zero stands for no limit, which also covers empty or malformed text, a negative quota
  // and a zero period.
  const std::pair<const char*, size_t> cases[] = {
      {"max 100000\n", 0}, {"200000 100000\n", 2}, {"150000 100000", 2},
      {"50000 100000", 1}, {"6400000 100000", 64}, {"", 0},
      {"garbage", 0},      {"-1 100000", 0},       {"100000 0", 0},
      {"12x 100000", 0},
  };
  for (const auto& [text, cpus] : cases) CHECK_EQ(cpus_of_cpu_max(text), cpus);
  CHECK_EQ(cpus_of_cfs("-1\n", "100000\n"), size_t{0});
  CHECK_EQ(cpus_of_cfs("300000\n", "100000\n"), size_t{3});
  CHECK_EQ(cpus_of_cfs("250000", "100000"), size_t{3});
}

TEST(cgroup_v2_takes_the_tightest_level_on_the_path) {
  Tree tree;
  tree.write("cpu.max", "max 100000\n");
  tree.write("a/cpu.max", "400000 100000\n");
  tree.write("a/b/cpu.max", "max 100000\n");
  const std::string mount = tree.root.string();
  // The "max" in a/b sets no limit of its own and does not hide the 4 of its parent.
  CHECK_EQ(cgroup_cpu_limit(mount, "0::/a/b\n"), size_t{4});
  tree.write("a/b/cpu.max", "200000 100000\n");
  CHECK_EQ(cgroup_cpu_limit(mount, "0::/a/b\n"), size_t{2});
  CHECK_EQ(cgroup_cpu_limit(mount, "0::/\n"), size_t{0});
  // Inside a container the named cgroup is not there: the mounted root holds the limit.
  tree.write("cpu.max", "300000 100000\n");
  CHECK_EQ(cgroup_cpu_limit(mount, "0::/docker/abc\n"), size_t{3});
}

TEST(cgroup_v1_reads_the_cpu_controller) {
  Tree tree;
  tree.write("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  tree.write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  tree.write("cpu,cpuacct/job/cpu.cfs_quota_us", "200000\n");
  tree.write("cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  const std::string mount = tree.root.string();
  CHECK_EQ(cgroup_cpu_limit(mount, "12:memory:/job\n4:cpu,cpuacct:/job\n1:name=systemd:/job\n"),
           size_t{2});
  CHECK_EQ(cgroup_cpu_limit(mount, "12:memory:/job\n"), size_t{0});  // no cpu controller
  // "cpuacct" begins with "cpu" but is another controller, so names in the list have to be
  // compared whole.
  CHECK_EQ(cgroup_cpu_limit(mount, "4:cpuacct:/job\n"), size_t{0});
  CHECK_EQ(cgroup_cpu_limit(mount, ""), size_t{0});
}

TEST(usable_cpus_is_within_the_affinity_mask) {
  const size_t cpus = usable_cpus();
  CHECK(cpus >= 1);
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  CHECK_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  CHECK(cpus <= static_cast<size_t>(CPU_COUNT(&set)));
#else
  // hardware_concurrency may return 0 when the count is unknown, while usable_cpus gives at least
  // 1.
  CHECK(cpus <= std::max<size_t>(std::thread::hardware_concurrency(), 1));
#endif
}

TEST_MAIN()
