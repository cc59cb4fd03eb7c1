// FlakePlus generates 64-bit identifiers that grow with time: time steps since an epoch, a sequence
// within the step and a machine number, packed into one positive integer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "rer-over/pkg/netutil/netutil.h"

namespace rer_over::pkg::flake {

// DefaultStartTime is 2021-01-01 00:00:00 UTC.
base::Time DefaultStartTime();

// Options of a generator: flake::Options{.MachineID = 7, .Clock = &clock}.
struct Options {
  base::Duration TimeUnit = std::chrono::milliseconds(1);
  base::Time StartTime = DefaultStartTime();
  uint8_t TimeBitLen = 41;
  uint8_t SequenceBitLen = 12;
  uint8_t MachineBitLen = 10;
  // MachineID is the machine number; none: from the host address. One outside the machine field is
  // logged and cut to it.
  std::optional<int64_t> MachineID;
  // Clock replaces the wall clock (null: the wall clock); it must outlive the generator.
  const base::Clock* Clock = &base::RealClock();
  // Addrs is the source of the host address the default machine number comes from.
  netutil::AddrLister Addrs = netutil::InterfaceAddrs;
};

class FlakePlus;

// NewFlakePlus checks the bit lengths and builds the generator: it fails with "invalid bit length
// %d" when they add up to more than 63.
base::Result<std::unique_ptr<FlakePlus>> NewFlakePlus(Options opts = {});

class FlakePlus {
 public:
  // Next is the next identifier: strictly greater than every earlier one of this generator, also when
  // the clock steps back. It fails with "over the time limit" once the time field is used up.
  base::Result<int64_t> Next();
  // Build is the smallest identifier of t's time step (sequence and machine 0), for range bounds.
  int64_t Build(base::Time t) const;
  // Time is the start of the identifier's time step.
  base::Time Time(int64_t id) const;
  // DecomposeNext splits an identifier into "time", "sequence" and "machine_id".
  std::map<std::string, int64_t> DecomposeNext(int64_t id) const;

  int64_t MachineID() const { return machineID_; }

 private:
  friend base::Result<std::unique_ptr<FlakePlus>> NewFlakePlus(Options opts);
  FlakePlus() = default;

  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  base::Duration timeUnit_{};
  base::Time startTime_{};
  uint8_t timeBitLen_ = 0;
  int64_t timeElapsed_ = 0;
  int64_t timeMask_ = 0;
  uint8_t sequenceBitLen_ = 0;
  int64_t sequence_ = 0;
  int64_t sequenceMask_ = 0;
  uint8_t machineBitLen_ = 0;
  int64_t machineID_ = 0;
  int64_t machineMask_ = 0;
  const base::Clock* clock_ = nullptr;
};

// IP2FNV64 is the FNV-1 64-bit hash of the host address text, or 0 (logged) without an address.
uint64_t IP2FNV64(const netutil::AddrLister& list = netutil::InterfaceAddrs);

// getIP is the text of the first interface address that is neither loopback nor outside global
// unicast; "no ip address" when there is none.
base::Result<std::string> getIP(const netutil::AddrLister& list);
// getMachineIDByIP is the low 16 bits of the FNV-1 32-bit hash of the host address, or 0.
int64_t getMachineIDByIP(const netutil::AddrLister& list);

uint32_t fnv1_32(std::string_view s);
uint64_t fnv1_64(std::string_view s);

}  // namespace rer_over::pkg::flake
