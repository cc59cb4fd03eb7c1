#include "rer-over/pkg/flake/flake.h"

#include <ctime>

#include "base/context.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::pkg::flake {

namespace {

int64_t mask(uint8_t bits) { return bits >= 63 ? INT64_MAX : (int64_t{1} << bits) - 1; }

std::string formatUTC(base::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

base::Time DefaultStartTime() {
  // 2021-01-01 00:00:00 UTC.
  return base::Time{} + std::chrono::seconds(1609459200);
}

uint32_t fnv1_32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h *= 16777619u;
    h ^= c;
  }
  return h;
}

uint64_t fnv1_64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h *= 1099511628211ull;
    h ^= c;
  }
  return h;
}

base::Result<std::string> getIP(const netutil::AddrLister& list) {
  auto addrs = list();
  if (!addrs) return std::unexpected(addrs.error());
  for (const auto& a : *addrs) {
    auto parsed = netutil::ParseCIDR(netutil::stripZone(a));
    if (!parsed) continue;
    const netutil::IP& ip = parsed->first;
    if (!ip.IsLoopback() && ip.IsGlobalUnicast()) return ip.String();
  }
  return std::unexpected(base::New("no ip address"));
}

int64_t getMachineIDByIP(const netutil::AddrLister& list) {
  auto ip = getIP(list);
  if (!ip) return 0;
  return static_cast<uint16_t>(fnv1_32(*ip));
}

uint64_t IP2FNV64(const netutil::AddrLister& list) {
  auto ip = getIP(list);
  if (!ip) {
    logs::WithError(ip.error())->Errorf("Get IP fail. err: %s", ip.error());
    return 0;
  }
  return fnv1_64(*ip);
}

base::Result<std::unique_ptr<FlakePlus>> NewFlakePlus(Options s) {
  const int total = s.TimeBitLen + s.SequenceBitLen + s.MachineBitLen;
  if (total > 63) return std::unexpected(base::Errorf("invalid bit length %d", total));
  if (s.TimeUnit.count() <= 0)
    return std::unexpected(base::Errorf("invalid time unit %d", s.TimeUnit.count()));

  std::unique_ptr<FlakePlus> f(new FlakePlus());
  f->timeUnit_ = s.TimeUnit;
  f->startTime_ = s.StartTime;
  f->timeBitLen_ = s.TimeBitLen;
  f->timeMask_ = mask(s.TimeBitLen);
  f->sequenceBitLen_ = s.SequenceBitLen;
  f->sequenceMask_ = mask(s.SequenceBitLen);
  f->machineBitLen_ = s.MachineBitLen;
  f->machineMask_ = mask(s.MachineBitLen);
  f->clock_ = s.Clock ? s.Clock : &base::RealClock();
  f->machineID_ = s.MachineID ? *s.MachineID : getMachineIDByIP(s.Addrs ? s.Addrs : netutil::InterfaceAddrs);
  // A negative number would set every high bit of the identifier: it is cut like one too wide.
  if (f->machineID_ < 0 || f->machineID_ > f->machineMask_) {
    logs::Warnf("[flake] machine id exceed machine mask. machine id: %d machine mask: %d", f->machineID_,
                f->machineMask_);
    f->machineID_ &= f->machineMask_;
  }
  logs::WithFields({"time_len", static_cast<int64_t>(f->timeBitLen_), "sequence_len",
                    static_cast<int64_t>(f->sequenceBitLen_), "machine_len",
                    static_cast<int64_t>(f->machineBitLen_), "machine_id", f->machineID_, "start_time",
                    formatUTC(f->startTime_), "time_unit", static_cast<int64_t>(f->timeUnit_.count())})
      ->Infof("[flake] init success");
  return f;
}

base::Result<int64_t> FlakePlus::Next() {
  std::lock_guard lock(*mutex_);
  const int64_t now = (clock_->Now() - startTime_) / timeUnit_;
  if (timeElapsed_ < now) {
    timeElapsed_ = now;
    sequence_ = 0;
  } else {
    // Same step, or the clock went back: keep counting in the last step used.
    sequence_ = (sequence_ + 1) & sequenceMask_;
    if (sequence_ == 0) {
      ++timeElapsed_;
      const int64_t unit = timeUnit_.count();
      const int64_t unixNanos =
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
      int64_t rest = unixNanos % unit;
      if (rest < 0) rest += unit;
      // The pause (under a step) lets the clock reach the step just taken before anyone draws the
      // next; it cannot be cut short, or identifiers would run ahead of the clock.
      (void)clock_->Sleep(base::Detached(), base::Duration(unit - rest));
    }
  }
  if (static_cast<uint64_t>(timeElapsed_) >= (uint64_t{1} << timeBitLen_)) {
    return std::unexpected(base::New("over the time limit"));
  }
  return timeElapsed_ << (sequenceBitLen_ + machineBitLen_) | sequence_ << machineBitLen_ | machineID_;
}

int64_t FlakePlus::Build(base::Time t) const {
  return ((t - startTime_) / timeUnit_) << (sequenceBitLen_ + machineBitLen_);
}

base::Time FlakePlus::Time(int64_t id) const {
  const int64_t steps = (id >> (sequenceBitLen_ + machineBitLen_)) & timeMask_;
  return startTime_ + std::chrono::duration_cast<base::Time::duration>(timeUnit_ * steps);
}

std::map<std::string, int64_t> FlakePlus::DecomposeNext(int64_t id) const {
  return {
      {"machine_id", id & machineMask_},
      {"sequence", (id >> machineBitLen_) & sequenceMask_},
      {"time", (id >> (sequenceBitLen_ + machineBitLen_)) & timeMask_},
  };
}

}  // namespace rer_over::pkg::flake
