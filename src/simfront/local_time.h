// Wall-clock stamps the fronts put on records, in the local time zone like an exchange's front.
#pragma once
#include <chrono>
#include <ctime>
#include <string>

namespace simfront {

inline std::string local_now(const char* format) {
  // The wall clock itself, not time()'s coarse clock, which lags it by up to a timer tick.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

inline std::string now_hms() { return local_now("%H:%M:%S"); }
inline std::string today_ymd() { return local_now("%Y%m%d"); }

}  // namespace simfront
