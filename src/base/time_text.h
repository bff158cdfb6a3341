#pragma once
// Points in time as text: the default text of a time value, the log's local stamp, the backup
// stamps, and Unix seconds. Time is std::chrono::system_clock::time_point throughout.
//
// All functions may be called from any thread. Local time follows the process's time zone (TZ or
// /etc/localtime), read by the C library.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

using TimePoint = std::chrono::system_clock::time_point;

// A time zone with a fixed offset east of UTC and its abbreviation ("UTC", "CET").
// An empty name prints as the offset ("+0300").
struct FixedZone {
  std::string name;
  int offset_seconds = 0;

  static FixedZone Utc() { return FixedZone{"UTC", 0}; }
};

// The default text of a time, layout "2006-01-02 15:04:05.999999999 -0700 MST": the fraction of the
// second without trailing zeros and without the point when it is zero.
std::string TimeString(TimePoint t);                         // in local time
std::string TimeString(TimePoint t, const FixedZone& zone);  // in the given zone

// The log line's local date and time, "2006/01/02 15:04:05", appended to `out` (no allocation when
// `out` has room).
void AppendLogStamp(std::string& out, TimePoint t);
std::string LogStamp(TimePoint t);

// The UTC minute stamp of log backups, "YYYYMMDD.HHMM": 13:25 UTC on 22 March 2021 is "20210322.1325".
std::string UtcMinuteStamp(TimePoint t);

// Whole seconds since the Unix epoch, rounded down (also before 1970), and back.
std::int64_t UnixSeconds(TimePoint t);
TimePoint FromUnixSeconds(std::int64_t seconds);

}  // namespace qv
