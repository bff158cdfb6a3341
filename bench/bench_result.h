#pragma once
// The one line each whole-file benchmark program prints, read by scripts/bench:
//   RESULT <name> frames=<n> wall=<seconds> cpu=<seconds> rss_kb=<peak RSS> [key=value ...]
// cpu is user plus system time (of the timed part, or of the child for a timed process).

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qv::bench {

inline long PeakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

inline double CpuSeconds(const rusage& ru) {
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// This process's CPU time so far.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return CpuSeconds(ru);
}

inline double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

inline void PrintResult(const std::string& name, std::uint64_t frames, double wall, double cpu, long rssKb,
                        const std::string& extra = {}) {
  std::printf("RESULT %s frames=%llu wall=%.3f cpu=%.3f rss_kb=%ld ns_per_frame=%.1f frames_per_s=%.0f%s%s\n",
              name.c_str(), static_cast<unsigned long long>(frames), wall, cpu, rssKb,
              frames ? wall * 1e9 / static_cast<double>(frames) : 0.0,
              wall > 0 ? static_cast<double>(frames) / wall : 0.0, extra.empty() ? "" : " ", extra.c_str());
  std::fflush(stdout);
}

}  // namespace qv::bench
