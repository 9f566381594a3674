// How many processors this process may use at once: the count that sizes a
// pool of CPU-bound threads. The system's count of processors is not it: a
// process restricted by its affinity mask (taskset, a container's cpuset)
// or given a share of CPU time by a cgroup quota runs no faster with a
// thread for every processor the machine has.
//
// UsableProcessors is implemented once per system (processors_linux.cc,
// processors_darwin.cc, processors_portable.cc); the texts the Linux build
// reads are taken apart by the portable functions below (processors.cc),
// which tests give any text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

// The number of processors the calling thread (and so any thread it
// starts) may run on, at least 1. On Linux: the processors in its affinity
// mask, lowered to the tightest cgroup-v2 CPU quota (cpu.max, rounded up
// to whole processors) of its cgroup and every cgroup above it. On macOS:
// the active processors (hw.activecpu). Elsewhere: the online processors
// (sysconf(_SC_NPROCESSORS_ONLN)). Asked afresh on every call.
unsigned UsableProcessors() noexcept;

// The processors a process may use, given those of its affinity mask and
// the tightest quota over its cgroups (std::nullopt: none): the smaller, at
// least 1.
unsigned UsableFrom(unsigned affinity, std::optional<unsigned> quota);

// The number of processors in a Linux CPU list such as "0-3,8,10-11" (the
// form of Cpus_allowed_list in /proc/<pid>/status and of cpuset files):
// comma-separated numbers and inclusive ranges, ascending and not
// overlapping, with an optional trailing newline. 0 when `list` is empty
// or malformed. A count beyond what unsigned holds gives its maximum.
unsigned CpusInList(std::string_view list);

// The processors a cgroup-v2 cpu.max text allows: "<quota> <period>" in
// microseconds gives ⌈quota/period⌉, at least 1 ("150000 100000" gives 2,
// "50000 100000" gives 1). std::nullopt for no limit ("max 100000") and
// for a text that is not two positive decimal numbers (or "max" and one)
// separated by a space, with an optional trailing newline. A count beyond
// what unsigned holds gives its maximum.
std::optional<unsigned> QuotaCpus(std::string_view cpuMax);

// The cgroup-v2 path of a process, from the text of its /proc/<pid>/cgroup:
// the path on the line "0::<path>", e.g. "/user.slice/foo.scope" for
// "0::/user.slice/foo.scope". std::nullopt when there is no such line (a
// system with cgroup v1 alone), when the path is not absolute, or when it
// has a ".." part (a cgroup outside the process's cgroup namespace, which
// its /sys/fs/cgroup does not show). The result points into `text`.
std::optional<std::string_view> CgroupPath(std::string_view text);

// The cgroup above `path` ("/a/b" gives "/a", "/a" gives "/"), or
// std::nullopt for the root "/" (or an empty path). Trailing slashes are
// not part of a name: "/a/b/" gives "/a". The result points into `path`.
std::optional<std::string_view> CgroupParent(std::string_view path);

// The tightest QuotaCpus over the cgroup `path` and each cgroup above it up
// to the root, each one's cpu.max text given by `readCpuMax(cgroup)`
// (std::nullopt where there is none: no file, no cpu controller).
// std::nullopt when none of them limits the processors.
std::optional<unsigned> TightestQuotaCpus(
    std::string_view path,
    const std::function<std::optional<std::string>(std::string_view cgroup)>& readCpuMax);

}  // namespace sys
