/*
 * Turns a system-clock time point into text. It splits the time into whole seconds and
 * nanoseconds, shifts the seconds by a zone offset and converts them to a civil date with integer
 * arithmetic. TimeString and AppendLogStamp take the offset from localtime_r, and UtcMinuteStamp
 * uses none. All digits go through AppendInt, which pads to a minimum width.
 */
#include "base/time_text.h"

#include <ctime>

namespace qv {
namespace {

struct Civil {
  int year, month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
Civil CivilFromSeconds(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division truncates toward zero, so -1 second gives days 0 and rem -1; this turns it into days
  // -1 and rem 86399, which is 23:59:59 of the day before.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March (0) to February (11), so mp 10 and 11 become January and February
  // of the following year, hence the +1 on y below.
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return Civil{static_cast<int>(y),
               static_cast<int>(m),
               static_cast<int>(d),
               static_cast<int>(rem / 3600),
               static_cast<int>(rem / 60 % 60),
               static_cast<int>(rem % 60)};
}

void AppendInt(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int i = sizeof buf;
  do {
    // Digits fill buf from its end, and the do-while still writes one '0' for v == 0.
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  // Padding counts digits only and the sign is already out, so -5 with width 2 gives "-05".
  for (int n = static_cast<int>(sizeof buf) - i; n < width; ++n) out.push_back('0');
  out.append(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

// Splits t into whole seconds (rounded down) and nanoseconds 0..999999999.
void Split(TimePoint t, std::int64_t* secs, std::int64_t* nanos) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  *secs = ns / 1000000000;
  *nanos = ns % 1000000000;
  // % keeps the sign of ns, so -1 ns gives secs 0 and nanos -1; borrowing a second gives secs -1
  // and nanos 999999999.
  if (*nanos < 0) {
    *nanos += 1000000000;
    --*secs;
  }
}

std::string Format(std::int64_t secs, std::int64_t nanos, int offset, std::string_view name) {
  const Civil c = CivilFromSeconds(secs + offset);
  std::string out;
  out.reserve(40);
  AppendInt(out, c.year, 4);
  out.push_back('-');
  AppendInt(out, c.month, 2);
  out.push_back('-');
  AppendInt(out, c.day, 2);
  out.push_back(' ');
  AppendInt(out, c.hour, 2);
  out.push_back(':');
  AppendInt(out, c.minute, 2);
  out.push_back(':');
  AppendInt(out, c.second, 2);
  if (nanos != 0) {
    char frac[10];
    frac[0] = '.';
    std::int64_t v = nanos;
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // The fraction is written as nine digits and trailing zeros are then dropped, so 500000000 ns
    // prints ".5"; nanos != 0 guarantees a nonzero digit stops the trim before the point.
    int len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, static_cast<std::size_t>(len));
  }
  auto append_offset = [&out](int off) {
    // The offset is cut to whole minutes and printed as a sign and HHMM: 19800 s gives +0530 and
    // -12600 s gives -0330.
    int minutes = off / 60;
    if (minutes < 0) {
      out.push_back('-');
      minutes = -minutes;
    } else {
      out.push_back('+');
    }
    AppendInt(out, minutes / 60, 2);
    AppendInt(out, minutes % 60, 2);
  };
  out.push_back(' ');
  append_offset(offset);
  out.push_back(' ');
  if (!name.empty()) {
    out += name;
  } else {
    // With no abbreviation the offset fills the name's place too, as in "+0300 +0300".
    append_offset(offset);
  }
  return out;
}

bool LocalTm(std::int64_t secs, std::tm* tm) {
  const auto tt = static_cast<std::time_t>(secs);
  return localtime_r(&tt, tm) != nullptr;
}

}  // namespace

std::string TimeString(TimePoint t) {
  std::int64_t secs, nanos;
  Split(t, &secs, &nanos);
  std::tm tm{};
  // If localtime_r fails, the text falls back to UTC rather than failing.
  if (!LocalTm(secs, &tm)) return TimeString(t, FixedZone::Utc());
  return Format(secs, nanos, static_cast<int>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : "");
}

std::string TimeString(TimePoint t, const FixedZone& zone) {
  std::int64_t secs, nanos;
  Split(t, &secs, &nanos);
  return Format(secs, nanos, zone.offset_seconds, zone.name);
}

void AppendLogStamp(std::string& out, TimePoint t) {
  std::int64_t secs, nanos;
  Split(t, &secs, &nanos);
  std::tm tm{};
  // If localtime_r fails, the offset is 0 and the stamp is in UTC with no marker.
  const int offset = LocalTm(secs, &tm) ? static_cast<int>(tm.tm_gmtoff) : 0;
  const Civil c = CivilFromSeconds(secs + offset);
  AppendInt(out, c.year, 4);
  out.push_back('/');
  AppendInt(out, c.month, 2);
  out.push_back('/');
  AppendInt(out, c.day, 2);
  out.push_back(' ');
  AppendInt(out, c.hour, 2);
  out.push_back(':');
  AppendInt(out, c.minute, 2);
  out.push_back(':');
  AppendInt(out, c.second, 2);
}

std::string LogStamp(TimePoint t) {
  std::string out;
  AppendLogStamp(out, t);
  return out;
}

std::string UtcMinuteStamp(TimePoint t) {
  const Civil c = CivilFromSeconds(UnixSeconds(t));
  std::string out;
  AppendInt(out, c.year, 4);
  AppendInt(out, c.month, 2);
  AppendInt(out, c.day, 2);
  out.push_back('.');
  AppendInt(out, c.hour, 2);
  AppendInt(out, c.minute, 2);
  return out;
}

std::int64_t UnixSeconds(TimePoint t) {
  // floor rather than a truncating cast, so -0.5 s gives -1 and not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixSeconds(std::int64_t seconds) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds)));
}

}  // namespace qv
