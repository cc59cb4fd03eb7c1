#include "quillo/core/idgen/idgen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/fmt.h"
#include "base/fs.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::idgen {

namespace {

constexpr uint8_t kMachineBits = 10;
constexpr int64_t kMachineLimit = int64_t{1} << kMachineBits;

// claimedMachineID is the number ClaimMachineID took for the process; -1: none.
std::atomic<int64_t> claimedMachineID{-1};

// hostAddrs: the lister is the host's own (a lister of another's, as tests give, keeps its number).
bool hostAddrs(const rer_over::pkg::netutil::AddrLister& addrs) {
  if (!addrs) return true;
  using fn = base::Result<std::vector<std::string>> (*)();
  const fn* target = addrs.target<fn>();
  return target && *target == &rer_over::pkg::netutil::InterfaceAddrs;
}

int64_t fieldMask(uint8_t bits) { return bits >= 63 ? INT64_MAX : (int64_t{1} << bits) - 1; }

int64_t nanosOf(base::Duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// derivedSource is what the session and message sources of a lazily built run-id generator share.
template <class Source, class Wrapper>
base::Result<std::shared_ptr<Source>> derivedSource(base::Result<std::shared_ptr<RunIDGenerator>> run,
                                                    std::string_view kind) {
  if (!run)
    return std::unexpected(base::Errorf("initialize snowflake %s ID generator: %w", kind, run.error()));
  if (!*run) return std::unexpected(base::Errorf("snowflake %s ID generator is not initialized", kind));
  // A generator that makes this kind of id itself draws it from the state its run ids come from.
  if (auto own = std::dynamic_pointer_cast<Source>(*run)) return own;
  return std::shared_ptr<Source>(std::make_shared<Wrapper>(std::move(*run)));
}

LazyRunIDGenerator& processRunIDGenerator() {
  // Never destroyed: ids may be minted by threads that outlive static destruction.
  static auto* lazy = new LazyRunIDGenerator([]() -> base::Result<std::shared_ptr<RunIDGenerator>> {
    auto gen = NewSnowflakeRunIDGenerator();
    if (!gen) return std::unexpected(gen.error());
    return std::shared_ptr<RunIDGenerator>(std::move(*gen));
  });
  return *lazy;
}

}  // namespace

defaultMachineIDProvider::defaultMachineIDProvider(rer_over::pkg::netutil::AddrLister addrs)
    : addrs_(std::move(addrs)) {}

int64_t defaultMachineIDProvider::MachineID(uint8_t bits) const {
  if (const int64_t claimed = claimedMachineID.load(); claimed >= 0 && bits == kMachineBits && hostAddrs(addrs_))
    return claimed;
  const uint64_t hash =
      rer_over::pkg::flake::IP2FNV64(addrs_ ? addrs_ : rer_over::pkg::netutil::InterfaceAddrs);
  if (bits >= 64) return static_cast<int64_t>(hash);
  return static_cast<int64_t>(hash % (uint64_t{1} << bits));
}

base::Result<std::shared_ptr<rer_over::pkg::flake::FlakePlus>> FlakeRegistry::Flake(
    rer_over::pkg::flake::Options opts) {
  if (!opts.Clock) opts.Clock = &base::RealClock();
  // The address is looked up once, here; NewFlakePlus then gets the number and cuts and logs it
  // as it would its own.
  if (const int64_t claimed = claimedMachineID.load(); !opts.MachineID && claimed >= 0 &&
                                                         opts.MachineBitLen == kMachineBits && hostAddrs(opts.Addrs))
    opts.MachineID = claimed;
  if (!opts.MachineID)
    opts.MachineID = rer_over::pkg::flake::getMachineIDByIP(
        opts.Addrs ? opts.Addrs : rer_over::pkg::netutil::InterfaceAddrs);
  const key k{opts.Clock,
              nanosOf(opts.StartTime.time_since_epoch()),
              nanosOf(opts.TimeUnit),
              opts.TimeBitLen,
              opts.SequenceBitLen,
              opts.MachineBitLen,
              *opts.MachineID & fieldMask(opts.MachineBitLen)};
  {
    std::lock_guard lock(mu_);
    if (auto it = flakes_.find(k); it != flakes_.end()) return it->second;
  }
  // Built outside the lock (it logs); of two racing builds the first stored is the one handed out.
  auto built = rer_over::pkg::flake::NewFlakePlus(std::move(opts));
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<rer_over::pkg::flake::FlakePlus> fresh = std::move(*built);
  std::lock_guard lock(mu_);
  return flakes_.try_emplace(k, std::move(fresh)).first->second;
}

base::Result<internal::MachineIDClaim> internal::ClaimMachineIDIn(const std::string& dir, int64_t preferred) {
  if (base::Error err = base::fs::MkdirAll(dir, 0700)) return std::unexpected(base::Errorf("claim machine ID: %w", err));
  for (int64_t i = 0; i < kMachineLimit; ++i) {
    const int64_t id = (preferred + i) % kMachineLimit;
    const std::string path = base::fs::Join({dir, std::to_string(id)});
    const int fd = base::fs::RetryEINTR(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); });
    if (fd < 0) return std::unexpected(base::Errorf("claim machine ID: %w", base::PathErr("open", path, errno)));
    if (base::fs::RetryEINTR([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return MachineIDClaim{id, fd};
    const int e = errno;
    ::close(fd);
    if (e != EWOULDBLOCK) return std::unexpected(base::Errorf("claim machine ID: %w", base::PathErr("lock", path, e)));
  }
  return std::unexpected(base::Errorf("claim machine ID: all %d numbers in %s are held", kMachineLimit, dir));
}

base::Result<int64_t> ClaimMachineID(const std::string& dir) {
  if (const int64_t claimed = claimedMachineID.load(); claimed >= 0) return claimed;
  const int64_t preferred = defaultMachineIDProvider().MachineID(kMachineBits);
  auto claim = internal::ClaimMachineIDIn(dir, preferred);
  if (!claim) return std::unexpected(claim.error());
  // The descriptor stays open for the process's life: its lock is the claim.
  int64_t none = -1;
  if (!claimedMachineID.compare_exchange_strong(none, claim->ID)) {
    ::close(claim->Fd);
    return none;
  }
  return claim->ID;
}

FlakeRegistry& DefaultFlakeRegistry() {
  static auto* registry = new FlakeRegistry();
  return *registry;
}

SnowflakeGenerator::SnowflakeGenerator(std::shared_ptr<rer_over::pkg::flake::FlakePlus> flake)
    : flake_(std::move(flake)) {}

std::string SnowflakeGenerator::NewGroupID() { return next(); }
std::string SnowflakeGenerator::NewMessageID() { return next(); }
std::string SnowflakeGenerator::NewSessionID() { return next(); }

std::string SnowflakeGenerator::next() {
  auto id = flake_->Next();
  if (id) return std::to_string(*id);
  // Only once the time field is used up (2090): these operations cannot fail, and an id of another
  // shape is better than one that repeats.
  rer_over::pkg::logs::WithError(id.error())
      ->Errorf("[idgen] snowflake id unavailable, a UUID is used instead: %v", id.error());
  return newV7();
}

base::Result<std::shared_ptr<SnowflakeGenerator>> NewSnowflakeGenerator(const MachineIDProvider* provider,
                                                                        GeneratorOptions opts) {
  if (!provider) return std::unexpected(base::New("snowflake machine ID provider is nil"));
  const int64_t machineID = provider->MachineID(kMachineBits);
  // Compared unsigned: a negative answer is out of range too.
  if (static_cast<uint64_t>(machineID) >= static_cast<uint64_t>(kMachineLimit)) {
    return std::unexpected(
        base::Errorf("snowflake machine ID %d is outside [0, %d)", machineID, kMachineLimit));
  }
  FlakeRegistry& registry = opts.Registry ? *opts.Registry : DefaultFlakeRegistry();
  auto state = registry.Flake({.MachineID = machineID, .Clock = opts.Clock});
  if (!state) return std::unexpected(base::Errorf("create snowflake generator: %w", state.error()));
  return std::shared_ptr<SnowflakeGenerator>(new SnowflakeGenerator(std::move(*state)));
}

CompositeGenerator::CompositeGenerator(std::shared_ptr<IDGenerator> session,
                                       std::shared_ptr<IDGenerator> group,
                                       std::shared_ptr<IDGenerator> message)
    : session_(std::move(session)), group_(std::move(group)), message_(std::move(message)) {}

std::string CompositeGenerator::NewGroupID() { return group_->NewGroupID(); }
std::string CompositeGenerator::NewMessageID() { return message_->NewMessageID(); }
std::string CompositeGenerator::NewSessionID() { return session_->NewSessionID(); }

std::shared_ptr<CompositeGenerator> NewDefaultGenerator(GeneratorOptions opts) {
  const defaultMachineIDProvider provider(opts.Addrs);
  auto session = std::make_shared<UUIDV7Generator>(UUIDOptions{.Clock = opts.Clock});
  auto snowflake = NewSnowflakeGenerator(&provider, opts);
  std::shared_ptr<IDGenerator> numbers;
  if (snowflake) {
    numbers = std::move(*snowflake);
  } else {
    // Not reached: the default provider stays inside the machine field and the layout is fixed.
    rer_over::pkg::logs::WithError(snowflake.error())
        ->Errorf("[idgen] default generator without snowflake ids: %v", snowflake.error());
    numbers = session;
  }
  return std::make_shared<CompositeGenerator>(std::move(session), numbers, numbers);
}

SnowflakeRunIDGenerator::SnowflakeRunIDGenerator(std::shared_ptr<rer_over::pkg::flake::FlakePlus> flake)
    : flake_(std::move(flake)) {}

base::Result<std::string> SnowflakeRunIDGenerator::NewRunID() { return next("run"); }
base::Result<std::string> SnowflakeRunIDGenerator::NewSessionID() { return next("session"); }
base::Result<std::string> SnowflakeRunIDGenerator::NewMessageID() { return next("message"); }

base::Result<std::string> SnowflakeRunIDGenerator::next(std::string_view kind) {
  if (!flake_) return std::unexpected(base::Errorf("snowflake %s ID generator is not initialized", kind));
  auto id = flake_->Next();
  if (!id) return std::unexpected(base::Errorf("generate snowflake %s ID: %w", kind, id.error()));
  return std::to_string(*id);
}

base::Result<std::shared_ptr<SnowflakeRunIDGenerator>> NewSnowflakeRunIDGenerator(
    rer_over::pkg::flake::Options opts, FlakeRegistry* registry) {
  FlakeRegistry& reg = registry ? *registry : DefaultFlakeRegistry();
  auto state = reg.Flake(std::move(opts));
  if (!state)
    return std::unexpected(base::Errorf("initialize snowflake run ID generator: %w", state.error()));
  return std::make_shared<SnowflakeRunIDGenerator>(std::move(*state));
}

sessionIDFromRunIDGenerator::sessionIDFromRunIDGenerator(std::shared_ptr<RunIDGenerator> runIDGenerator)
    : runIDGenerator_(std::move(runIDGenerator)) {}

base::Result<std::string> sessionIDFromRunIDGenerator::NewSessionID() {
  if (!runIDGenerator_)
    return std::unexpected(base::New("snowflake session ID generator is not initialized"));
  return runIDGenerator_->NewRunID();
}

messageIDFromRunIDGenerator::messageIDFromRunIDGenerator(std::shared_ptr<RunIDGenerator> runIDGenerator)
    : runIDGenerator_(std::move(runIDGenerator)) {}

base::Result<std::string> messageIDFromRunIDGenerator::NewMessageID() {
  if (!runIDGenerator_)
    return std::unexpected(base::New("snowflake message ID generator is not initialized"));
  return runIDGenerator_->NewRunID();
}

LazyRunIDGenerator::LazyRunIDGenerator(Factory factory) : factory_(std::move(factory)) {}

base::Result<std::shared_ptr<RunIDGenerator>> LazyRunIDGenerator::Run() {
  std::lock_guard lock(mu_);
  if (stored_) return stored_;
  if (!factory_) return std::shared_ptr<RunIDGenerator>();
  auto built = factory_();
  if (!built) return std::unexpected(built.error());
  stored_ = std::move(*built);
  return stored_;
}

base::Result<std::shared_ptr<SessionIDGenerator>> LazyRunIDGenerator::Session() {
  return derivedSource<SessionIDGenerator, sessionIDFromRunIDGenerator>(Run(), "session");
}

base::Result<std::shared_ptr<MessageIDGenerator>> LazyRunIDGenerator::Message() {
  return derivedSource<MessageIDGenerator, messageIDFromRunIDGenerator>(Run(), "message");
}

base::Result<std::shared_ptr<RunIDGenerator>> DefaultRunIDGenerator() {
  return processRunIDGenerator().Run();
}

base::Result<std::shared_ptr<SessionIDGenerator>> DefaultSessionIDGenerator() {
  return processRunIDGenerator().Session();
}

base::Result<std::shared_ptr<MessageIDGenerator>> DefaultMessageIDGenerator() {
  return processRunIDGenerator().Message();
}

}  // namespace quillo::core::idgen
