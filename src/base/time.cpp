#include "base/time.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace varno {

using namespace std::chrono;

Timestamp now_utc() {
  return time_point_cast<nanoseconds>(system_clock::now());
}

namespace {

// Writes `value` as exactly `width` decimal digits ending just before `end`; returns the first one.
char* put_digits(char* end, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

// "YYYY-MM-DDTHH:MM:SS" of the whole second `second`, written from `p`; returns the end.
char* put_second(char* p, sys_seconds second) {
  const auto day = floor<days>(second);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{second - day};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    // Outside four digits the width grows (and a sign comes first), as printf's %04d gives it.
    p += std::snprintf(p, 16, "%04d", year);
  } else {
    p = put_digits(p + 4, static_cast<std::uint64_t>(year), 4) + 4;
  }
  *p++ = '-';
  p = put_digits(p + 2, static_cast<unsigned>(ymd.month()), 2) + 2;
  *p++ = '-';
  p = put_digits(p + 2, static_cast<unsigned>(ymd.day()), 2) + 2;
  *p++ = 'T';
  p = put_digits(p + 2, static_cast<std::uint64_t>(hms.hours().count()), 2) + 2;
  *p++ = ':';
  p = put_digits(p + 2, static_cast<std::uint64_t>(hms.minutes().count()), 2) + 2;
  *p++ = ':';
  return put_digits(p + 2, static_cast<std::uint64_t>(hms.seconds().count()), 2) + 2;
}

// The one formatter of both forms, without printf: "YYYY-MM-DDTHH:MM:SS", the fraction when the
// nanoseconds are not zero (3, 6 or 9 digits, the fewest that hold it), then `suffix`; appended to `out`.
void append_time(std::string& out, Timestamp t, std::string_view suffix) {
  const auto second = floor<seconds>(t);
  const long long nanos = (t - second).count();
  // The text of a second depends on the second alone, and times formatted together mostly share theirs:
  // each thread keeps its last one.
  thread_local sys_seconds last_second = sys_seconds::min();
  thread_local char last_text[32];
  thread_local std::size_t last_size = 0;
  if (second != last_second) {
    last_size = static_cast<std::size_t>(put_second(last_text, second) - last_text);
    last_second = second;
  }
  char buf[48];
  std::memcpy(buf, last_text, last_size);
  char* p = buf + last_size;
  if (nanos != 0) {
    *p++ = '.';
    if (nanos % 1'000'000 == 0) {
      p = put_digits(p + 3, static_cast<std::uint64_t>(nanos / 1'000'000), 3) + 3;
    } else if (nanos % 1'000 == 0) {
      p = put_digits(p + 6, static_cast<std::uint64_t>(nanos / 1'000), 6) + 6;
    } else {
      p = put_digits(p + 9, static_cast<std::uint64_t>(nanos), 9) + 9;
    }
  }
  out.append(buf, p);
  out.append(suffix);
}

std::string format_time(Timestamp t, std::string_view suffix) {
  std::string out;
  out.reserve(40);
  append_time(out, t, suffix);
  return out;
}

bool digits(std::string_view s, size_t pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string format_stored_time(Timestamp t) {
  return format_time(t, "+00:00");
}
std::string format_json_time(Timestamp t) {
  return format_time(t, "Z");
}
void append_json_time(std::string& out, Timestamp t) {
  append_time(out, t, "Z");
}

// The whole years the nanosecond clock holds.
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  // A leap second (60) is accepted and folded into the next second, as most readers do.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  // The nanosecond clock holds about 1677-09 to 2262-04: an instant outside would wrap around to a
  // wrong date, so a year outside the whole years it holds is no time here.
  if (y < kFirstYear || y > kLastYear) return std::nullopt;

  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  Timestamp t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
  return t - minutes{offset_minutes};
}

Timestamp parse_stored_time(std::string_view text) {
  if (auto t = parse_rfc3339(text)) return *t;
  return now_utc();
}

namespace {

// Whether `s` is what format_stored_time writes for some instant, so that formatting its parsed
// value gives the same text back: "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits that is the
// shortest of those for its value and not zero, then "+00:00".
bool is_canonical_stored(std::string_view s) {
  constexpr std::string_view kOffset = "+00:00";
  if (s.size() != 25 && s.size() != 29 && s.size() != 32 && s.size() != 35) return false;
  if (!s.ends_with(kOffset)) return false;
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
      s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return false;
  // Other years are no time to the parser (the clock cannot hold them): the long way reads them as now.
  if (y < kFirstYear || y > kLastYear) return false;
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59) return false;
  if (!year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}}.ok())
    return false;
  const size_t fraction = s.size() - 19 - kOffset.size();
  if (fraction == 0) return true;
  if (s[19] != '.') return false;
  const size_t n = fraction - 1;  // 3, 6 or 9
  int part;
  for (size_t at = 20; at < 20 + n; at += 3) {
    if (!digits(s, at, 3, part)) return false;
  }
  // The last group of three must not be zero: otherwise a shorter fraction (or none) is the form.
  digits(s, 20 + n - 3, 3, part);
  return part != 0;
}

}  // namespace

bool append_json_time_of_stored(std::string& out, std::string_view text, UtcClock clock) {
  if (is_canonical_stored(text)) {
    out.append(text.data(), text.size() - 6);
    out += 'Z';
    return true;
  }
  const std::optional<Timestamp> t = parse_rfc3339(text);
  append_json_time(out, t ? *t : clock());
  return t.has_value();
}

}  // namespace varno
