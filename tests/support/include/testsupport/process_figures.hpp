#pragma once
// What a running process costs, read from /proc, for the benchmarks.

#include <sys/types.h>

namespace vemra::test {

// CPU time of every thread of `pid` so far, in nanoseconds; -1 once it is
// gone. schedstat counts nanoseconds; /proc/PID/stat counts 10 ms ticks, too
// coarse for a fraction of a percent over a few seconds.
double cpuNanoseconds(pid_t pid);

// The resident set size of `pid` in KiB, -1 when it cannot be read.
double residentKiB(pid_t pid);

}  // namespace vemra::test
