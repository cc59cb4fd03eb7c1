#include "base/uuid.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <random>
#include <thread>

namespace base {

namespace {

bool deviceRandom(std::span<uint8_t> out) {
  // std::random_device reports a source it cannot open or read by throwing.
  try {
    std::random_device dev;
    for (size_t i = 0; i < out.size(); i += 4) {
      const uint32_t v = dev();
      for (size_t j = 0; j < 4 && i + j < out.size(); ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

uint64_t splitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// processRandom is the last resort when no system source answers.
void processRandom(std::span<uint8_t> out) {
  static std::atomic<uint64_t> threads{0};
  thread_local uint64_t state = [] {
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) << 1;
    seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id());
    seed += threads.fetch_add(1, std::memory_order_relaxed) * 0xd1b54a32d192ed03ull;
    return seed;
  }();
  for (size_t i = 0; i < out.size(); i += 8) {
    const uint64_t v = splitMix64(state);
    for (size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
}

}  // namespace

bool SystemRandom(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

std::string UUIDText(const std::array<uint8_t, 16>& b) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t pos = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;  // the dashes of 8-4-4-4-12
    out[pos++] = hex[b[i] >> 4];
    out[pos++] = hex[b[i] & 0x0f];
  }
  return out;
}

void StampUUID(std::array<uint8_t, 16>& b, uint8_t version) {
  b[6] = static_cast<uint8_t>(version << 4 | (b[6] & 0x0f));
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3f));
}

std::optional<std::string> NewRandomV4(const RandomFill& random) {
  std::array<uint8_t, 16> b{};
  if (!(random ? random(b) : SystemRandom(b))) return std::nullopt;
  StampUUID(b, 4);
  return UUIDText(b);
}

std::string NewV4(const RandomFill& fallback) {
  std::array<uint8_t, 16> b{};
  const bool filled = fallback ? fallback(b) : (SystemRandom(b) || deviceRandom(b));
  if (!filled) processRandom(b);
  StampUUID(b, 4);
  return UUIDText(b);
}

}  // namespace base
