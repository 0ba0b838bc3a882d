#pragma once
// The one source of "today" and "now" for the whole engine. Production code
// reads local time through these functions only, so tests can pin the clock.
#include <functional>
#include <string>

namespace apotrax::platform {

struct TLocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Current local wall-clock time (or the pinned time while a TClockPin lives).
TLocalTime NowLocal();

// "yyyy-mm-dd"
std::string TodayIso();
// "yyyy-mm-dd" of today plus `days` days (before, when negative).
std::string TodayPlusDays(int days);
// "yyyy-mm-dd hh:nn"
std::string NowIsoMinutes();
// "yyyy-mm-dd hh:nn:ss"
std::string NowIsoSeconds();

std::string FormatIsoDate(const TLocalTime& t);
std::string FormatIsoSeconds(const TLocalTime& t);

// Pins the clock for the lifetime of the object; restores the real clock (or
// the previous pin) on destruction. Not thread-safe with respect to other pins;
// meant for tests that pin once before starting any engine thread.
class TClockPin {
 public:
  explicit TClockPin(const TLocalTime& fixed);
  explicit TClockPin(std::function<TLocalTime()> source);
  ~TClockPin();
  TClockPin(const TClockPin&) = delete;
  TClockPin& operator=(const TClockPin&) = delete;

 private:
  std::function<TLocalTime()> previous_;
};

}  // namespace apotrax::platform
