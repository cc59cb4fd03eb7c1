#include "base/time.h"

#include <charconv>
#include <chrono>
#include <ctime>

namespace base {
namespace {

using std::chrono::floor;
using std::chrono::seconds;

constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

struct Local {
  struct tm tm;
  int64_t nanos;  // within the second
};

Local localTime(Time t, bool utc = false) {
  const auto secs = floor<seconds>(t);
  Local l{};
  l.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  if (utc) {
    gmtime_r(&tt, &l.tm);
  } else {
    localtime_r(&tt, &l.tm);
  }
  return l;
}

// appendInt writes v zero-padded to width digits, with a leading minus when negative.
void appendInt(std::string& out, int64_t v, int width) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  for (int n = int(r.ptr - buf); n < width; ++n) out.push_back('0');
  out.append(buf, r.ptr);
}

void appendDate(std::string& out, const struct tm& tm) {
  appendInt(out, int64_t(tm.tm_year) + 1900, 4);
  out.push_back('-');
  appendInt(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  appendInt(out, tm.tm_mday, 2);
}

bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// quote writes a value into a parse error as the peers do: ASCII as is (with \" and \\),
// every other byte as \xHH.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(char(c));
  }
  out.push_back('"');
  return out;
}

Error cannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  return New("parsing time " + quote(value) + " as " + quote(kRFC3339) + ": cannot parse " + quote(rest) +
             " as " + quote(elem));
}

Error parseMessage(std::string_view value, std::string_view msg) {
  return New("parsing time " + quote(value) + std::string(msg));
}

// getnum reads one or two digits; fixed demands two.
bool getnum(std::string_view& s, bool fixed, int& out) {
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// fmtFrac writes the fraction of v below 10^prec without trailing zeros (nothing when it is
// zero) in front of what buf holds, and returns v without those digits.
uint64_t fmtFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(char('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void fmtInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(char('0' + v % 10));
    v /= 10;
  }
}

// quoteDuration quotes a duration text the way the duration parser's messages do.
std::string quoteDuration(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string formatRFC3339(const Local& l, bool nano) {
  std::string out;
  out.reserve(35);
  appendDate(out, l.tm);
  out.push_back('T');
  appendInt(out, l.tm.tm_hour, 2);
  out.push_back(':');
  appendInt(out, l.tm.tm_min, 2);
  out.push_back(':');
  appendInt(out, l.tm.tm_sec, 2);
  if (nano && l.nanos != 0) {
    std::string frac;
    appendInt(frac, l.nanos, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  const long offset = l.tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  long zone = offset / 60;  // whole minutes; seconds of an old local mean time are dropped
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  appendInt(out, zone / 60, 2);
  out.push_back(':');
  appendInt(out, zone % 60, 2);
  return out;
}

}  // namespace

std::string FormatRFC3339(Time t, bool nano) { return formatRFC3339(localTime(t), nano); }

std::string FormatRFC3339UTC(Time t, bool nano) { return formatRFC3339(localTime(t, true), nano); }

std::string FormatDate(Time t) {
  std::string out;
  appendDate(out, localTime(t).tm);
  return out;
}

Result<Time> ParseRFC3339(std::string_view value) {
  std::string_view s = value;
  auto bad = [&](std::string_view elem) { return std::unexpected(cannotParse(value, s, elem)); };
  auto range = [&](std::string_view what) {
    return std::unexpected(parseMessage(value, ": " + std::string(what) + " out of range"));
  };
  auto skip = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };

  // 2006
  if (s.size() < 4 || !isDigit(s, 0) || !isDigit(s, 1) || !isDigit(s, 2) || !isDigit(s, 3))
    return bad("2006");
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);
  if (!skip('-')) return bad("-");
  int month = 0;
  if (!getnum(s, true, month)) return bad("01");
  if (month < 1 || month > 12) return range("month");
  if (!skip('-')) return bad("-");
  int day = 0;
  if (!getnum(s, true, day)) return bad("02");
  if (day > 31) return range("day");
  if (!skip('T')) return bad("T");
  int hour = 0;
  if (!getnum(s, false, hour)) return bad("15");
  if (hour >= 24) return range("hour");
  if (!skip(':')) return bad(":");
  int minute = 0;
  if (!getnum(s, true, minute)) return bad("04");
  if (minute >= 60) return range("minute");
  if (!skip(':')) return bad(":");
  int sec = 0;
  if (!getnum(s, true, sec)) return bad("05");
  if (sec >= 60) return range("second");
  // An optional fraction, up to nine digits counted.
  int64_t nsec = 0;
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s, 1)) {
    size_t n = 2;
    while (isDigit(s, n)) ++n;
    const size_t used = std::min<size_t>(n, 10);
    for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (s[i] - '0');
    for (size_t i = used; i < 10; ++i) nsec *= 10;
    s.remove_prefix(n);
  }
  // Z07:00
  int64_t offset = 0;
  if (!s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
  } else {
    if (s.size() < 6 || s[3] != ':') return bad("Z07:00");
    std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
    int oh = 0, om = 0;
    if (!getnum(hh, true, oh) || !getnum(mm, true, om)) return bad("Z07:00");
    // Offsets of 24 hours or 60 minutes are written by some and accepted.
    if (oh > 24) return range("time zone offset hour");
    if (om > 60) return range("time zone offset minute");
    if (s[0] != '+' && s[0] != '-') return bad("Z07:00");
    offset = (int64_t(oh) * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
    s.remove_prefix(6);
  }
  if (!s.empty()) return std::unexpected(parseMessage(value, ": extra text: " + quote(s)));
  if (day < 1 || day > daysIn(month, year)) return range("day");

  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                        std::chrono::day(unsigned(day))};
  const auto secs = std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(hour) +
                    std::chrono::minutes(minute) + seconds(sec) - seconds(offset);
  return Time(std::chrono::duration_cast<Time::duration>(secs + std::chrono::nanoseconds(nsec)));
}

int64_t LocalSecondsOfDay(Time t) {
  const Local l = localTime(t);
  return int64_t(l.tm.tm_hour) * 3600 + l.tm.tm_min * 60 + l.tm.tm_sec;
}

std::string FormatDuration(Duration d) {
  // Built back to front, then reversed.
  std::string rev;
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000) {
    // Below a second: the largest unit below it that keeps an integer part, like 1.2ms.
    rev.push_back('s');
    int prec;
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xB5\xC2";  // µ, reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = fmtFrac(rev, u, prec);
    fmtInt(rev, u);
  } else {
    rev.push_back('s');
    u = fmtFrac(rev, u, 9);
    fmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      fmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

Result<Duration> ParseDuration(std::string_view text) {
  constexpr uint64_t kMax = uint64_t{1} << 63;
  const std::string_view orig = text;
  auto invalid = [&] { return std::unexpected(New("time: invalid duration " + quoteDuration(orig))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return std::unexpected(New("time: missing unit in duration " + quoteDuration(orig)));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000000;
    } else if (unitText == "s") {
      unit = 1000000000;
    } else if (unitText == "m") {
      unit = 60 * uint64_t{1000000000};
    } else if (unitText == "h") {
      unit = 3600 * uint64_t{1000000000};
    } else {
      return std::unexpected(
          New("time: unknown unit " + quoteDuration(unitText) + " in duration " + quoteDuration(orig)));
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - d));  // modular: -2^63 stays representable
  if (d > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace base
