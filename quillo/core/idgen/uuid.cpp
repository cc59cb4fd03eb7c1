#include <array>

#include "base/uuid.h"
#include "quillo/core/idgen/idgen.h"

namespace quillo::core::idgen {

std::string newV7() { return newV7(UUIDOptions{}); }

std::string newV7(const UUIDOptions& opts) {
  std::array<uint8_t, 16> b{};
  // 74 random bits: the 12 of rand_a and the 62 of rand_b, around the version and variant.
  const std::span<uint8_t> rest = std::span(b).subspan(6);
  if (!(opts.Random ? opts.Random(rest) : SystemRandom(rest))) return base::NewV4(opts.Fallback);
  const base::Clock& clock = opts.Clock ? *opts.Clock : base::RealClock();
  const uint64_t ms = static_cast<uint64_t>(base::UnixMilli(clock.Now())) & 0xffff'ffff'ffffull;
  for (size_t i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  base::StampUUID(b, 7);
  return base::UUIDText(b);
}

UUIDV7Generator::UUIDV7Generator(UUIDOptions opts) : opts_(std::move(opts)) {}

std::string UUIDV7Generator::NewGroupID() { return newV7(opts_); }
std::string UUIDV7Generator::NewMessageID() { return newV7(opts_); }
std::string UUIDV7Generator::NewSessionID() { return newV7(opts_); }

}  // namespace quillo::core::idgen
