// The CPUs this process may use, from sched_getaffinity and the cgroup CPU quota.
// Both are Linux's; elsewhere the count is std::thread::hardware_concurrency().
// The cgroup file parsing stays portable (its tests run on any system).
#include "tallyframe/cpu_limit.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

namespace tallyframe {
namespace {

// Combines the CPU affinity count with the tightest cgroup quota into one usable CPU count.
// usable_cpus takes both: affinity_cpus asks the kernel for the mask, and cgroup_cpu_limit splits
// the text of /proc/self/cgroup into lines and has path_limit read the quota files of each
// relevant directory and its ancestors. In the quota helpers 0 means "no limit", not "no CPUs", so
// tighter and usable_cpus handle it apart from the minimum. A missing or malformed quota file also
// ends as 0 and leaves the affinity count standing.
size_t affinity_cpus() {
#if defined(__linux__)
  // Doubles the mask from 1024 up to 1048576 CPUs for as long as the kernel answers EINVAL;
  // another error or a failed allocation leaves the loop for the portable count below.
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    size_t bytes = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, bytes, set) == 0) {
      size_t count = static_cast<size_t>(CPU_COUNT_S(bytes, set));
      CPU_FREE(set);
      return std::max<size_t>(count, 1);
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
  }
#endif
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<long long> parse_integer(std::string_view text) {
  text = trim(text);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end test rejects "12x" as
  // well as a second number; "max", empty text and out-of-range values give nullopt too.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Rounds up, so a fraction of a CPU counts as a whole one: 150000 / 100000 gives (150000 + 99999)
// / 100000 = 2. A quota of -1, cgroup v1's "unlimited", returns 0.
size_t ceil_ratio(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<size_t>((quota + period - 1) / period);
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return text;
}

// The limit of one cgroup directory, 0 for none.
size_t level_limit(const std::string& directory, bool v2) {
  if (v2) {
    const auto text = read_text(directory + "/cpu.max");
    return text ? cpus_of_cpu_max(*text) : 0;
  }
  const auto quota = read_text(directory + "/cpu.cfs_quota_us");
  const auto period = read_text(directory + "/cpu.cfs_period_us");
  return quota && period ? cpus_of_cfs(*quota, *period) : 0;
}

// min over non-zero limits, 0 when both are 0.
size_t tighter(size_t a, size_t b) { return a == 0 ? b : (b == 0 ? a : std::min(a, b)); }

// The limit along `path` ("/a/b") and its ancestors under `root`.
size_t path_limit(const std::string& root, std::string_view path, bool v2) {
  size_t limit = 0;
  std::string directory(trim(path));
  while (!directory.empty() && directory.back() == '/') directory.pop_back();
  // A quota on an ancestor binds its descendants too, so "/a/b" reads root/a/b, root/a and then
  // root itself. The path "/" is already empty here and reads root alone.
  for (;;) {
    limit = tighter(limit, level_limit(root + directory, v2));
    if (directory.empty()) break;
    const size_t slash = directory.rfind('/');
    directory.resize(slash == std::string::npos ? 0 : slash);
  }
  return limit;
}

bool lists_cpu_controller(std::string_view controllers) {
  while (!controllers.empty()) {
    const size_t comma = controllers.find(',');
    // Compares whole names, so "cpuset" or "cpuacct" alone does not match.
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

size_t cpus_of_cpu_max(std::string_view text) {
  text = trim(text);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return 0;
  const auto quota = parse_integer(text.substr(0, space));  // "max": no limit
  const auto period = parse_integer(text.substr(space + 1));
  return quota && period ? ceil_ratio(*quota, *period) : 0;
}

size_t cpus_of_cfs(std::string_view quota, std::string_view period) {
  const auto q = parse_integer(quota);
  const auto p = parse_integer(period);
  return q && p ? ceil_ratio(*q, *p) : 0;
}

size_t cgroup_cpu_limit(const std::string& mount, std::string_view proc_self_cgroup) {
  size_t limit = 0;
  while (!proc_self_cgroup.empty()) {
    const size_t newline = proc_self_cgroup.find('\n');
    std::string_view line = proc_self_cgroup.substr(0, newline);
    // The line is consumed before it is parsed, so the `continue` for a malformed line cannot loop
    // on it forever.
    proc_self_cgroup.remove_prefix(newline == std::string_view::npos ? proc_self_cgroup.size()
                                                                     : newline + 1);
    // "hierarchy-id:controllers:path"; v2 is "0::path".
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      limit = tighter(limit, path_limit(mount, path, true));
    } else if (lists_cpu_controller(controllers)) {
      // The v1 controller may be mounted under any of these names; a directory that does not exist
      // yields 0 and does not tighten the limit.
      for (const char* directory : {"/cpu,cpuacct", "/cpu", "/cpuacct,cpu"}) {
        limit = tighter(limit, path_limit(mount + directory, path, false));
      }
    }
  }
  return limit;
}

size_t usable_cpus() {
  const size_t cpus = affinity_cpus();
#if defined(__linux__)
  const auto cgroup = read_text("/proc/self/cgroup");
  const size_t quota = cgroup ? cgroup_cpu_limit("/sys/fs/cgroup", *cgroup) : 0;
#else
  const size_t quota = 0;
#endif
  // With 8 CPUs in the mask, a quota of 2 gives 2 and a quota of 0 gives 8.
  return quota == 0 ? cpus : std::max<size_t>(1, std::min(cpus, quota));
}

}  // namespace tallyframe
