#pragma once
// What the benchmark's own process has used so far.

#include <sys/resource.h>
#include <time.h>

namespace tavrel::bench {

// Page faults served without disk I/O: each is a page mapped for the first time.
inline long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The CPU time of every thread of the process.
inline double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace tavrel::bench
