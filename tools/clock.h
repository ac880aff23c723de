// Seconds as the timing tools report them.
#ifndef MIMEFIX_TOOLS_CLOCK_H_
#define MIMEFIX_TOOLS_CLOCK_H_

#include <sys/time.h>
#include <time.h>

/// `t` (user or system time of a run) in seconds.
inline double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

/// The monotonic clock in seconds, for wall-clock time.
inline double now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

#endif  // MIMEFIX_TOOLS_CLOCK_H_
