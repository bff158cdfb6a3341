#pragma once
// The one line each whole-file benchmark program prints, read by scripts/bench:
//   RESULT <name> frames=<n> wall=<seconds> rss_kb=<peak RSS> [key=value ...]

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

inline double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

inline void PrintResult(const std::string& name, std::uint64_t frames, double wall, const std::string& extra = {}) {
  std::printf("RESULT %s frames=%llu wall=%.3f rss_kb=%ld ns_per_frame=%.1f frames_per_s=%.0f%s%s\n", name.c_str(),
              static_cast<unsigned long long>(frames), wall, PeakRssKb(),
              frames ? wall * 1e9 / static_cast<double>(frames) : 0.0,
              wall > 0 ? static_cast<double>(frames) / wall : 0.0, extra.empty() ? "" : " ", extra.c_str());
  std::fflush(stdout);
}

}  // namespace qv::bench
