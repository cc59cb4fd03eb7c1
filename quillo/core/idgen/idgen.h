// The identifiers the server mints: decimal snowflake numbers for event groups, messages, runs and
// the sessions the run engine opens, UUID version-7 text for the sessions the registry creates.
//
// Every snowflake id of the process comes from one snowflake state per machine number (and clock):
// generators built separately share it through a FlakeRegistry, so two generators of one host
// minting in the same millisecond still never hand out the same number.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.h"
#include "base/uuid.h"
#include "base/error.h"
#include "rer-over/pkg/flake/flake.h"
#include "rer-over/pkg/netutil/netutil.h"

namespace quillo::core::idgen {

// IDGenerator makes session, group and message ids; it never fails.
class IDGenerator {
 public:
  virtual ~IDGenerator() = default;
  virtual std::string NewGroupID() = 0;
  virtual std::string NewMessageID() = 0;
  virtual std::string NewSessionID() = 0;
};

class RunIDGenerator {
 public:
  virtual ~RunIDGenerator() = default;
  virtual base::Result<std::string> NewRunID() = 0;
};

class SessionIDGenerator {
 public:
  virtual ~SessionIDGenerator() = default;
  virtual base::Result<std::string> NewSessionID() = 0;
};

class MessageIDGenerator {
 public:
  virtual ~MessageIDGenerator() = default;
  virtual base::Result<std::string> NewMessageID() = 0;
};

// MachineIDProvider names this machine for a machine field of `bits` bits. A null provider pointer
// is the absent provider.
class MachineIDProvider {
 public:
  virtual ~MachineIDProvider() = default;
  virtual int64_t MachineID(uint8_t bits) const = 0;
};

// defaultMachineIDProvider answers the 64-bit FNV-1 hash of the host address text modulo 2^bits
// (unsigned), 0 when the host has no usable address.
class defaultMachineIDProvider final : public MachineIDProvider {
 public:
  explicit defaultMachineIDProvider(
      rer_over::pkg::netutil::AddrLister addrs = rer_over::pkg::netutil::InterfaceAddrs);
  int64_t MachineID(uint8_t bits) const override;

 private:
  rer_over::pkg::netutil::AddrLister addrs_;
};

// The random sources and version-4 UUIDs are base's.
using base::NewRandomV4;
using base::RandomFill;
using base::SystemRandom;

struct UUIDOptions {
  // Clock gives the timestamp of version-7 ids; it must outlive their generator.
  const base::Clock* Clock = &base::RealClock();
  // Random gives the random bits of version-7 ids (empty: SystemRandom).
  RandomFill Random;
  // Fallback gives the bits of the version-4 id made when Random fails (empty: std::random_device).
  // When it fails too, a process-local generator seeded from the clock, the thread and a counter
  // fills them: an id is always made.
  RandomFill Fallback;
};

// newV7 is a new RFC 9562 version-7 UUID (48-bit Unix milliseconds, then random bits) in the
// 36-character lower-case form; a version-4 UUID when the random source fails.
std::string newV7();
std::string newV7(const UUIDOptions& opts);

// UUIDV7Generator answers every operation with newV7.
class UUIDV7Generator final : public IDGenerator {
 public:
  explicit UUIDV7Generator(UUIDOptions opts = {});
  std::string NewGroupID() override;
  std::string NewMessageID() override;
  std::string NewSessionID() override;

 private:
  UUIDOptions opts_;
};

// FlakeRegistry hands out one snowflake state per clock, layout and machine number, built on first
// request and kept for the registry's life (a state built again would restart its sequence inside a
// millisecond the old one already used). Tests build their own; DefaultFlakeRegistry is the
// process's. Safe from any thread.
class FlakeRegistry {
 public:
  FlakeRegistry() = default;
  FlakeRegistry(const FlakeRegistry&) = delete;
  FlakeRegistry& operator=(const FlakeRegistry&) = delete;

  // Flake returns the state NewFlakePlus(opts) would build, or the one already built for the same
  // clock, layout and machine number (after NewFlakePlus's cut of a number wider than its field).
  // The host address is looked up here when opts has no machine number. Fails as NewFlakePlus.
  base::Result<std::shared_ptr<rer_over::pkg::flake::FlakePlus>> Flake(rer_over::pkg::flake::Options opts);

 private:
  // clock, start (ns since the Unix epoch), unit (ns), bit lengths of time, sequence and machine,
  // machine number.
  using key = std::tuple<const base::Clock*, int64_t, int64_t, uint8_t, uint8_t, uint8_t, int64_t>;
  std::mutex mu_;
  std::map<key, std::shared_ptr<rer_over::pkg::flake::FlakePlus>> flakes_;
};

// DefaultFlakeRegistry is the process-wide registry; it lives until the process ends.
FlakeRegistry& DefaultFlakeRegistry();

// Seams of NewSnowflakeGenerator and NewDefaultGenerator; the defaults are the process's own.
struct GeneratorOptions {
  // Clock is what the snowflake state and version-7 ids read; it must outlive the generator.
  const base::Clock* Clock = &base::RealClock();
  // Addrs is where NewDefaultGenerator's machine number comes from (defaultMachineIDProvider).
  rer_over::pkg::netutil::AddrLister Addrs = rer_over::pkg::netutil::InterfaceAddrs;
  // Registry shares the snowflake state (null: DefaultFlakeRegistry).
  FlakeRegistry* Registry = nullptr;
};

// SnowflakeGenerator answers every operation with the next snowflake id of its state, in base 10.
class SnowflakeGenerator final : public IDGenerator {
 public:
  std::string NewGroupID() override;
  std::string NewMessageID() override;
  std::string NewSessionID() override;

 private:
  friend base::Result<std::shared_ptr<SnowflakeGenerator>> NewSnowflakeGenerator(
      const MachineIDProvider* provider, GeneratorOptions opts);
  explicit SnowflakeGenerator(std::shared_ptr<rer_over::pkg::flake::FlakePlus> flake);
  std::string next();

  std::shared_ptr<rer_over::pkg::flake::FlakePlus> flake_;
};

// NewSnowflakeGenerator asks the provider for a 10-bit machine number and takes the snowflake state
// of that number from the registry. Errors: "snowflake machine ID provider is nil", "snowflake
// machine ID %d is outside [0, 1024)", "create snowflake generator: %w".
base::Result<std::shared_ptr<SnowflakeGenerator>> NewSnowflakeGenerator(const MachineIDProvider* provider,
                                                                        GeneratorOptions opts = {});

// CompositeGenerator forwards each operation to its member of the same name.
class CompositeGenerator final : public IDGenerator {
 public:
  CompositeGenerator(std::shared_ptr<IDGenerator> session, std::shared_ptr<IDGenerator> group,
                     std::shared_ptr<IDGenerator> message);
  std::string NewGroupID() override;
  std::string NewMessageID() override;
  std::string NewSessionID() override;

 private:
  std::shared_ptr<IDGenerator> session_;
  std::shared_ptr<IDGenerator> group_;
  std::shared_ptr<IDGenerator> message_;
};

// NewDefaultGenerator: version-7 UUID session ids; group and message ids from one
// SnowflakeGenerator over defaultMachineIDProvider.
std::shared_ptr<CompositeGenerator> NewDefaultGenerator(GeneratorOptions opts = {});

// SnowflakeRunIDGenerator answers run, session and message ids from one snowflake state. Errors:
// "snowflake %s ID generator is not initialized" (no state), "generate snowflake %s ID: %w", with
// the kind "run", "session" or "message".
class SnowflakeRunIDGenerator final : public RunIDGenerator,
                                      public SessionIDGenerator,
                                      public MessageIDGenerator {
 public:
  explicit SnowflakeRunIDGenerator(std::shared_ptr<rer_over::pkg::flake::FlakePlus> flake);
  base::Result<std::string> NewRunID() override;
  base::Result<std::string> NewSessionID() override;
  base::Result<std::string> NewMessageID() override;

 private:
  base::Result<std::string> next(std::string_view kind);

  std::shared_ptr<rer_over::pkg::flake::FlakePlus> flake_;
};

// ClaimMachineID gives this process a machine number no other live process that claims in dir
// holds: the number the host address gives when it is free, else the next free one. It is held
// by a lock on the file of its number in dir (made 0700), for the process's life; from then on
// every generator without a machine number of its own uses it (defaultMachineIDProvider and the
// registry). So servers of one machine that share dir (their data folder) never mint one id twice:
// the host address alone gives them all the same number.
base::Result<int64_t> ClaimMachineID(const std::string& dir);

namespace internal {
// MachineIDClaim is a claimed number and the descriptor that holds its lock.
struct MachineIDClaim {
  int64_t ID = 0;
  int Fd = -1;
};
// ClaimMachineIDIn claims the first free number from preferred on, without making it the process's.
base::Result<MachineIDClaim> ClaimMachineIDIn(const std::string& dir, int64_t preferred);
}  // namespace internal

// NewSnowflakeRunIDGenerator takes the snowflake state of opts from the registry (null:
// DefaultFlakeRegistry); with no machine number in opts it is the low 10 bits of the 32-bit FNV-1
// hash of the host address, as NewFlakePlus has it. Error: "initialize snowflake run ID generator: %w".
base::Result<std::shared_ptr<SnowflakeRunIDGenerator>> NewSnowflakeRunIDGenerator(
    rer_over::pkg::flake::Options opts = {}, FlakeRegistry* registry = nullptr);

// sessionIDFromRunIDGenerator answers session ids with the run ids of the generator it wraps.
class sessionIDFromRunIDGenerator final : public SessionIDGenerator {
 public:
  explicit sessionIDFromRunIDGenerator(std::shared_ptr<RunIDGenerator> runIDGenerator);
  base::Result<std::string> NewSessionID() override;

 private:
  std::shared_ptr<RunIDGenerator> runIDGenerator_;
};

// messageIDFromRunIDGenerator answers message ids with the run ids of the generator it wraps.
class messageIDFromRunIDGenerator final : public MessageIDGenerator {
 public:
  explicit messageIDFromRunIDGenerator(std::shared_ptr<RunIDGenerator> runIDGenerator);
  base::Result<std::string> NewMessageID() override;

 private:
  std::shared_ptr<RunIDGenerator> runIDGenerator_;
};

// LazyRunIDGenerator builds a run-id generator with its factory on first use, under its lock, so
// concurrent first callers build it once; a failed (or empty) build is not kept and the next call
// tries again. The process-wide one behind DefaultRunIDGenerator calls NewSnowflakeRunIDGenerator().
class LazyRunIDGenerator {
 public:
  using Factory = std::function<base::Result<std::shared_ptr<RunIDGenerator>>()>;
  explicit LazyRunIDGenerator(Factory factory);
  LazyRunIDGenerator(const LazyRunIDGenerator&) = delete;
  LazyRunIDGenerator& operator=(const LazyRunIDGenerator&) = delete;

  base::Result<std::shared_ptr<RunIDGenerator>> Run();
  // Session is the run-id generator itself when it also makes session ids (the snowflake one does:
  // session and run ids then come from one state), else a sessionIDFromRunIDGenerator over it.
  // Errors: "initialize snowflake session ID generator: %w", "snowflake session ID generator is not
  // initialized" (the factory built nothing).
  base::Result<std::shared_ptr<SessionIDGenerator>> Session();
  // Message: as Session, for message ids.
  base::Result<std::shared_ptr<MessageIDGenerator>> Message();

 private:
  std::mutex mu_;
  Factory factory_;
  std::shared_ptr<RunIDGenerator> stored_;
};

// The process-wide run-id generator, built on first use and kept until the process ends, and the
// session and message sources derived from it.
base::Result<std::shared_ptr<RunIDGenerator>> DefaultRunIDGenerator();
base::Result<std::shared_ptr<SessionIDGenerator>> DefaultSessionIDGenerator();
base::Result<std::shared_ptr<MessageIDGenerator>> DefaultMessageIDGenerator();

}  // namespace quillo::core::idgen
