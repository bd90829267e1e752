// How many CPUs this process may use: its affinity mask (taskset, cpusets) and
// the CPU bandwidth quota of its cgroup (a container limited to 2 CPUs on a
// 64-core host may use 2, whatever the mask says). The pool sizes itself from it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyframe {

// min(CPUs in the affinity mask, cgroup quota), >= 1.
size_t usable_cpus();

// The CPUs a cgroup v2 "cpu.max" text allows: ceil(quota / period) for
// "200000 100000", 0 (no limit) for "max 100000" or text that does not parse.
size_t cpus_of_cpu_max(std::string_view text);

// The same for the cgroup v1 pair cpu.cfs_quota_us / cpu.cfs_period_us (the
// quota -1 means no limit).
size_t cpus_of_cfs(std::string_view quota, std::string_view period);

// The tightest CPU quota on the way from this process's cgroup up to the root of
// the hierarchy mounted at `mount` (usually "/sys/fs/cgroup"), given the text of
// /proc/self/cgroup; 0 when no level sets one. Levels whose files cannot be read
// are skipped: inside a container the cgroup named in /proc/self/cgroup is often
// mounted as the root.
size_t cgroup_cpu_limit(const std::string& mount, std::string_view proc_self_cgroup);

}  // namespace tallyframe
