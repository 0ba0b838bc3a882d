#include "platform/clock.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace apotrax::platform {
namespace {

std::mutex g_clock_mutex;
std::function<TLocalTime()> g_source;  // empty: the real clock

TLocalTime RealNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return TLocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace

TLocalTime NowLocal() {
  std::function<TLocalTime()> source;
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    source = g_source;
  }
  return source ? source() : RealNow();
}

std::string FormatIsoDate(const TLocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

std::string FormatIsoSeconds(const TLocalTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

std::string TodayIso() {
  return FormatIsoDate(NowLocal());
}

std::string TodayPlusDays(int days) {
  const TLocalTime now = NowLocal();
  // Calendar arithmetic at noon UTC: timegm normalises the day of month, and
  // no time zone or daylight-saving change can move the date.
  std::tm day{};
  day.tm_year = now.year - 1900;
  day.tm_mon = now.month - 1;
  // Offsets beyond a century are clamped: a stored setting of any
  // size can never overflow the day-of-month arithmetic.
  constexpr int kMaxOffsetDays = 36'600;
  day.tm_mday = now.day + std::clamp(days, -kMaxOffsetDays, kMaxOffsetDays);
  day.tm_hour = 12;
  const std::time_t t = timegm(&day);
  std::tm out{};
  gmtime_r(&t, &out);
  TLocalTime date;
  date.year = out.tm_year + 1900;
  date.month = out.tm_mon + 1;
  date.day = out.tm_mday;
  return FormatIsoDate(date);
}

std::string NowIsoMinutes() {
  return FormatIsoSeconds(NowLocal()).substr(0, 16);
}

std::string NowIsoSeconds() {
  return FormatIsoSeconds(NowLocal());
}

TClockPin::TClockPin(const TLocalTime& fixed) : TClockPin(std::function<TLocalTime()>([fixed] { return fixed; })) {}

TClockPin::TClockPin(std::function<TLocalTime()> source) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  previous_ = std::move(g_source);
  g_source = std::move(source);
}

TClockPin::~TClockPin() {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_source = std::move(previous_);
}

}  // namespace apotrax::platform
