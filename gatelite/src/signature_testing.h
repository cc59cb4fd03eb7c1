// Checks a device signature the way a peer does, with OpenSSL alone: the public key from the JWK of
// "x-qvo-device-security-code", the signature from base64url r‖s. For tests (unit and whole-program).
#pragma once

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace gatelite::testing {

inline std::vector<unsigned char> DecodeBase64Url(const std::string& text) {
  std::string standard;
  for (const char c : text) {
    if (c == '=') break;
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (standard.size() % 4 != 0) standard += '=';
  std::vector<unsigned char> out(standard.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                                static_cast<int>(standard.size()));
  if (n < 0) return {};
  size_t pad = 0;
  for (auto it = standard.rbegin(); it != standard.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// JwkMember is the text of a member of a flat JSON object of strings.
inline std::string JwkMember(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return json.substr(from, json.find('"', from) - from);
}

// VerifyDeviceSignature: signature (base64url of r‖s) is an ES256 signature of data under the key
// of securityCode (base64url of the JWK text).
inline bool VerifyDeviceSignature(const std::string& securityCode, const std::string& data,
                                  const std::string& signature) {
  const std::vector<unsigned char> jwkBytes = DecodeBase64Url(securityCode);
  const std::string jwk(jwkBytes.begin(), jwkBytes.end());
  if (JwkMember(jwk, "kty") != "EC" || JwkMember(jwk, "crv") != "P-256") return false;
  std::vector<unsigned char> x = DecodeBase64Url(JwkMember(jwk, "x"));
  std::vector<unsigned char> y = DecodeBase64Url(JwkMember(jwk, "y"));
  if (x.empty() || y.empty() || x.size() > 32 || y.size() > 32) return false;
  x.insert(x.begin(), 32 - x.size(), 0);
  y.insert(y.begin(), 32 - y.size(), 0);
  // SubjectPublicKeyInfo of a P-256 key with the uncompressed point 04‖x‖y.
  std::vector<unsigned char> der = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                    0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                    0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
  der.insert(der.end(), x.begin(), x.end());
  der.insert(der.end(), y.begin(), y.end());
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  const std::vector<unsigned char> rs = DecodeBase64Url(signature);
  bool ok = false;
  if (key != nullptr && rs.size() == 64) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* sigDer = nullptr;
    const int sigLen = i2d_ECDSA_SIG(sig, &sigDer);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ok = sigLen > 0 && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, sigDer, static_cast<size_t>(sigLen),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(sigDer);
    ECDSA_SIG_free(sig);
  }
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace gatelite::testing
