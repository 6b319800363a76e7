// Wall and CPU time in seconds, as the benchmarks print them.
#pragma once

#include <sys/resource.h>

#include <chrono>

namespace qv::bench {

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds, user and system, of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double CpuSeconds(int who) {
  struct rusage ru {};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace qv::bench
