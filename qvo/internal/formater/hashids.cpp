#include "qvo/internal/formater/hashids.h"

#include <cmath>

#include "base/fmt.h"

namespace qvo::internal::formater {

namespace {

constexpr std::string_view kSeparators = "cfhistuCFHISTU";
constexpr double kSepDiv = 3.5;
constexpr size_t kGuardDiv = 12;
constexpr size_t kMinAlphabetLength = 16;

void consistentShuffle(std::string& alphabet, std::string_view salt) {
  if (salt.empty() || alphabet.size() < 2) return;
  size_t v = 0, p = 0;
  for (size_t i = alphabet.size() - 1; i > 0; --i, ++v) {
    v %= salt.size();
    const size_t a = static_cast<unsigned char>(salt[v]);
    p += a;
    const size_t j = (a + v + p) % i;
    std::swap(alphabet[i], alphabet[j]);
  }
}

std::string hashOne(uint64_t n, std::string_view alphabet) {
  std::string out;
  do {
    out.insert(out.begin(), alphabet[n % alphabet.size()]);
    n /= alphabet.size();
  } while (n > 0);
  return out;
}

bool unhashOne(std::string_view s, std::string_view alphabet, int64_t& out) {
  uint64_t n = 0;
  for (char c : s) {
    auto pos = alphabet.find(c);
    if (pos == std::string_view::npos) return false;
    if (n > (static_cast<uint64_t>(INT64_MAX) - pos) / alphabet.size()) return false;
    n = n * alphabet.size() + pos;
  }
  out = static_cast<int64_t>(n);
  return true;
}

std::vector<std::string_view> splitAny(std::string_view s, std::string_view set) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || set.find(s[i]) != std::string_view::npos) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

base::Result<Hashids> Hashids::New(std::string salt, size_t minLength, std::string_view alphabetIn) {
  std::string alphabet;
  for (char c : alphabetIn) {
    if (alphabet.find(c) == std::string::npos) alphabet += c;
  }
  if (alphabet.size() < kMinAlphabetLength)
    return std::unexpected(
        base::Errorf("alphabet must contain at least %d unique characters", kMinAlphabetLength));
  if (alphabet.find(' ') != std::string::npos)
    return std::unexpected(base::New("alphabet may not contain spaces"));

  std::string seps;
  for (char c : kSeparators) {
    if (alphabet.find(c) != std::string::npos) seps += c;
  }
  std::string rest;
  for (char c : alphabet) {
    if (seps.find(c) == std::string::npos) rest += c;
  }
  alphabet = std::move(rest);
  consistentShuffle(seps, salt);

  if (seps.empty() || static_cast<double>(alphabet.size()) / static_cast<double>(seps.size()) > kSepDiv) {
    size_t sepsLength = static_cast<size_t>(std::ceil(static_cast<double>(alphabet.size()) / kSepDiv));
    if (sepsLength == 1) sepsLength = 2;
    if (sepsLength > seps.size()) {
      const size_t diff = sepsLength - seps.size();
      seps += alphabet.substr(0, diff);
      alphabet.erase(0, diff);
    } else {
      seps.resize(sepsLength);
    }
  }
  consistentShuffle(alphabet, salt);

  const size_t guardCount = (alphabet.size() + kGuardDiv - 1) / kGuardDiv;
  std::string guards;
  if (alphabet.size() < 3) {
    guards = seps.substr(0, guardCount);
    seps.erase(0, guardCount);
  } else {
    guards = alphabet.substr(0, guardCount);
    alphabet.erase(0, guardCount);
  }

  Hashids h;
  h.salt_ = std::move(salt);
  h.minLength_ = minLength;
  h.alphabet_ = std::move(alphabet);
  h.seps_ = std::move(seps);
  h.guards_ = std::move(guards);
  return h;
}

base::Result<std::string> Hashids::Encode(const std::vector<int64_t>& numbers) const {
  if (numbers.empty()) return std::unexpected(base::New("encoding empty array of numbers makes no sense"));
  uint64_t valuesHash = 0;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] < 0) return std::unexpected(base::New("negative number not supported"));
    valuesHash += static_cast<uint64_t>(numbers[i]) % (i + 100);
  }
  std::string alphabet = alphabet_;
  const char lottery = alphabet[valuesHash % alphabet.size()];
  std::string out(1, lottery);
  for (size_t i = 0; i < numbers.size(); ++i) {
    uint64_t n = static_cast<uint64_t>(numbers[i]);
    std::string buffer = lottery + salt_ + alphabet;
    consistentShuffle(alphabet, std::string_view(buffer).substr(0, alphabet.size()));
    const std::string last = hashOne(n, alphabet);
    out += last;
    if (i + 1 < numbers.size()) {
      n %= static_cast<uint64_t>(static_cast<unsigned char>(last[0])) + i;
      out += seps_[n % seps_.size()];
    }
  }
  if (out.size() < minLength_) {
    size_t guardIndex = (valuesHash + static_cast<unsigned char>(out[0])) % guards_.size();
    out.insert(out.begin(), guards_[guardIndex]);
    if (out.size() < minLength_) {
      guardIndex = (valuesHash + static_cast<unsigned char>(out[2])) % guards_.size();
      out += guards_[guardIndex];
    }
  }
  const size_t half = alphabet.size() / 2;
  while (out.size() < minLength_) {
    const std::string key = alphabet;
    consistentShuffle(alphabet, key);
    out = alphabet.substr(half) + out + alphabet.substr(0, half);
    if (out.size() > minLength_) {
      const size_t excess = out.size() - minLength_;
      out = out.substr(excess / 2, minLength_);
    }
  }
  return out;
}

base::Result<std::vector<int64_t>> Hashids::Decode(std::string_view hash) const {
  if (hash.empty()) return std::unexpected(base::New("cannot decode an empty hash"));
  auto parts = splitAny(hash, guards_);
  std::string_view breakdown = parts[(parts.size() == 2 || parts.size() == 3) ? 1 : 0];
  if (breakdown.empty()) return std::unexpected(base::Errorf("cannot decode %q", hash));
  const char lottery = breakdown[0];
  breakdown.remove_prefix(1);
  std::string alphabet = alphabet_;
  std::vector<int64_t> out;
  for (auto sub : splitAny(breakdown, seps_)) {
    std::string buffer = lottery + salt_ + alphabet;
    consistentShuffle(alphabet, std::string_view(buffer).substr(0, alphabet.size()));
    int64_t n = 0;
    if (!unhashOne(sub, alphabet, n)) return std::unexpected(base::Errorf("cannot decode %q", hash));
    out.push_back(n);
  }
  // Only the text that these numbers encode to is theirs.
  auto again = Encode(out);
  if (!again || *again != hash)
    return std::unexpected(base::Errorf("mismatch between encode and decode: %s start %s re-encoded", hash,
                                        again ? *again : std::string()));
  return out;
}

}  // namespace qvo::internal::formater
