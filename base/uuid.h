// RFC 9562 UUIDs in their 36-character lower-case form, and the random sources they draw from.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace base {

// RandomFill fills the buffer with random bytes; false when the source fails.
using RandomFill = std::function<bool(std::span<uint8_t>)>;

// SystemRandom reads the kernel's random source (getrandom(2)).
bool SystemRandom(std::span<uint8_t> out);

// NewRandomV4 is a version-4 UUID from random (empty: SystemRandom); none when the source fails,
// for callers that must report the failure.
std::optional<std::string> NewRandomV4(const RandomFill& random = {});

// NewV4 is a version-4 UUID that is always made: from fallback (empty: the system source, then
// std::random_device), and when that fails from a process-local generator seeded from the clocks,
// the thread and a counter (not secret, never failing).
std::string NewV4(const RandomFill& fallback = {});

// UUIDText writes 16 bytes as 8-4-4-4-12 lower-case hex digits; StampUUID sets the version nibble
// and the RFC 9562 variant (binary 10).
std::string UUIDText(const std::array<uint8_t, 16>& b);
void StampUUID(std::array<uint8_t, 16>& b, uint8_t version);

}  // namespace base
