// Calendar time on Windows: the C runtime's UTC and local forms, and the
// local zone's offset read from them, with the zone set through TZ (the
// runtime's own way of naming one).
#include "platform/calendar.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <tuple>

namespace {

using namespace std::chrono_literals;

// year, month (1-12), day, hour, minute, second, weekday (0 Sunday), day of the year (0-365)
using Fields = std::tuple<int, int, int, int, int, int, int, int>;

Fields fields(const std::tm& tm) {
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday, tm.tm_yday};
}

TEST(WindowsCalendar, UtcFieldsOfTheSeconds) {
  struct Case {
    std::time_t t;
    Fields want;
  };
  const Case cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 4, 0}},
      {951782400, {2000, 2, 29, 0, 0, 0, 2, 59}},        // a leap day of a century's leap year
      {1735689599, {2024, 12, 31, 23, 59, 59, 2, 365}},  // the last second of a leap year
      {4102444800, {2100, 1, 1, 0, 0, 0, 5, 0}},         // past 2038: the seconds are 64 bits wide
  };
  for (const auto& c : cases) EXPECT_EQ(fields(tv::platform::utc_calendar(c.t)), c.want) << c.t;
}

// Sets the runtime's zone for one test and puts the system's back after it.
class WindowsCalendarZone : public ::testing::Test {
 protected:
  static void use(const char* tz) {
    ASSERT_EQ(::_putenv_s("TZ", tz), 0);
    ::_tzset();
  }
  void TearDown() override { use(""); }
};

TEST_F(WindowsCalendarZone, LocalFieldsAndTheOffsetFollowTheZone) {
  struct Case {
    const char* tz;
    std::time_t t;
    Fields want;
    std::chrono::seconds offset;
  };
  const Case cases[] = {
      {"UTC0", 1720000000, {2024, 7, 3, 9, 46, 40, 3, 184}, 0s},
      // East of Greenwich, by half an hour more: the runtime counts west as positive.
      {"IST-5:30", 1720000000, {2024, 7, 3, 15, 16, 40, 3, 184}, 5h + 30min},
      // West of it, across midnight and the year's end.
      {"XYZ8", 1704067200, {2023, 12, 31, 16, 0, 0, 0, 364}, -8h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    use(c.tz);
    const auto local = tv::platform::local_calendar(c.t);
    EXPECT_EQ(fields(local.tm), c.want);
    EXPECT_EQ(local.utc_offset, c.offset);
  }
}

}  // namespace
