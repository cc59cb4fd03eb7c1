#include "unified-tracing/sdk/eciestext/eciestext.h"

#include <sodium.h>

#include <mutex>

#include "base/fmt.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace unified_tracing::sdk::eciestext {

const base::Error ErrRNGUnavailable = base::New("eciestext: RNG unavailable");
const base::Error ErrPublicKeySize = base::New("eciestext: public key must be 32 bytes");
const base::Error ErrInvalidArgument = base::New("eciestext: invalid argument");

namespace {

bool sodiumReady() {
  static const bool ok = ::sodium_init() >= 0;
  return ok;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

namespace internal {

std::string Label() {
  // Scheme, then version: assembled here rather than kept as one literal.
  std::string label = "ut-ecies";
  label += "-v";
  label += "1.0";
  return label;
}

base::Result<std::string> deriveKey(std::string_view shared, std::string_view ephemeralPublic,
                                    std::string_view recipientPublic) {
  std::string salt(ephemeralPublic);
  salt += recipientPublic;
  auto key =
      rer_over::pkg::encrypt::HKDFSHA256(shared, salt, Label(), crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  if (!key) return std::unexpected(base::Errorf("eciestext: hkdf: %w", key.error()));
  return key;
}

}  // namespace internal

base::Result<ClientKey> ClientKeyFromPublic(std::string_view publicKey) {
  if (publicKey.size() != kPublicKeyBytes) return std::unexpected(ErrPublicKeySize);
  ClientKey k;
  std::copy(publicKey.begin(), publicKey.end(), k.public_.begin());
  return k;
}

base::Result<std::string> ClientKey::SealBytes(std::string_view plaintext, std::string_view aad) const {
  if (!sodiumReady()) return std::unexpected(ErrRNGUnavailable);
  auto secret = rer_over::pkg::encrypt::RandomBytes(crypto_scalarmult_SCALARBYTES);
  if (!secret) return std::unexpected(ErrRNGUnavailable);
  unsigned char ephemeral[crypto_scalarmult_BYTES];
  if (::crypto_scalarmult_base(ephemeral, bytes(*secret)) != 0) return std::unexpected(ErrRNGUnavailable);
  unsigned char shared[crypto_scalarmult_BYTES];
  // A low-order recipient key gives the all-zero secret, which libsodium refuses.
  if (::crypto_scalarmult(shared, bytes(*secret), public_.data()) != 0)
    return std::unexpected(ErrInvalidArgument);
  const std::string_view ephemeralView(reinterpret_cast<const char*>(ephemeral), sizeof ephemeral);
  auto key = internal::deriveKey(
      std::string_view(reinterpret_cast<const char*>(shared), sizeof shared), ephemeralView,
      std::string_view(reinterpret_cast<const char*>(public_.data()), public_.size()));
  ::sodium_memzero(shared, sizeof shared);
  if (!key) return std::unexpected(key.error());
  auto nonce = rer_over::pkg::encrypt::RandomBytes(kNonceBytes);
  if (!nonce) return std::unexpected(ErrRNGUnavailable);

  std::string out;
  out.resize(eciesWireCapacity(plaintext.size()));
  out[0] = static_cast<char>(kVersion);
  std::copy(ephemeralView.begin(), ephemeralView.end(), out.begin() + 1);
  std::copy(nonce->begin(), nonce->end(), out.begin() + 1 + kPublicKeyBytes);
  unsigned long long written = 0;
  auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + 1 + kPublicKeyBytes + kNonceBytes;
  if (::crypto_aead_xchacha20poly1305_ietf_encrypt(cipher, &written, bytes(plaintext), plaintext.size(),
                                                   bytes(aad), aad.size(), nullptr, bytes(*nonce),
                                                   bytes(*key)) != 0) {
    return std::unexpected(base::Errorf("eciestext: aead: %w", base::New("encryption failed")));
  }
  out.resize(1 + kPublicKeyBytes + kNonceBytes + written);
  return out;
}

base::Result<std::string> ClientKey::SealTransport(std::string_view plaintext, std::string_view aad) const {
  auto sealed = SealBytes(plaintext, aad);
  if (!sealed) return sealed;
  return rer_over::pkg::encrypt::StdEncode(*sealed);
}

}  // namespace unified_tracing::sdk::eciestext
