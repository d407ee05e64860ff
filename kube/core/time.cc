/*
 * Converts between RFC 3339 text, Unix seconds and calendar dates with integer arithmetic alone.
 * Parse checks the fields, turns the date into days through DaysFromCivil and subtracts the zone
 * offset; String goes back through CivilFromDays and writes UTC. The JSON functions build on these
 * two and map null to the zero time and back.
 */
#include "kube/core/time.h"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "kube/core/format.h"

namespace kube {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts January and February to the year before, which puts the leap day last: 2024-02-29 gets
  // year 2023 and doy 337 + 29 - 1 = 365.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 era is 4 and doe is 135080, so the result is 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

Time Time::Now() {
  auto now = std::chrono::system_clock::now();
  return Time(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Checked before any character is read, so callers may pass positions past the end; out is
  // written only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<Time> Time::Parse(std::string_view s) {
  auto fail = [&]() {
    return Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", std::string(s));
  };
  int y, mo, d, h, mi, se;
  // The order matters: the length test must precede s[4] and the later indexing. The shortest
  // accepted text has 20 characters, 19 for date and time plus Z.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return fail();
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return fail();
  int max_day = kDays[mo - 1] + (mo == 2 && IsLeap(y) ? 1 : 0);
  if (d > max_day) return fail();
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return fail();
  }
  int64_t offset = 0;
  if (pos >= s.size()) return fail();
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return fail();
    }
    // Subtracted below to reach UTC: 12:30 at +02:30 gives 9000 seconds, hence 10:00.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return Time(days * 86400 + h * 3600 + mi * 60 + se - offset);
}

Result<Time> Time::FromJSON(const nlohmann::json& j) {
  if (j.is_null()) return Time();
  if (!j.is_string()) return Error::New("a timestamp must be a string or null", Error::Kind::kDecode);
  const auto& s = j.get_ref<const std::string&>();
  if (s.empty()) return Time();
  return Parse(s);
}

std::string Time::String() const {
  if (zero_) return "";
  // Rounds down for negative times so that rem stays within 0 to 86399. For -1, days is -1 and rem
  // is 86399, which prints as 23:59:59.
  int64_t days = seconds_ >= 0 ? seconds_ / 86400 : -((-seconds_ + 86399) / 86400);
  int64_t rem = seconds_ - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>((rem / 60) % 60),
                static_cast<long long>(rem % 60));
  return buf;
}

nlohmann::json Time::ToJSON() const {
  if (zero_) return nullptr;
  return String();
}

}  // namespace kube
