#include "gatelite/src/rsa_common.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

namespace gatelite {
namespace {

StdString pemOf(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 && data != nullptr ? StdString(data, static_cast<size_t>(n)) : StdString();
}

}  // namespace

bool generateRsaPemPair(int bits, bool pkcs1Public, StdString& privatePem, StdString& publicPem) {
  RSA* rsa = RSA_new();
  BIGNUM* e = BN_new();
  BIO* pri = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  const bool ok =
      rsa != nullptr && e != nullptr && pri != nullptr && pub != nullptr && BN_set_word(e, 3) == 1 &&
      RSA_generate_key_ex(rsa, bits, e, nullptr) == 1 &&
      PEM_write_bio_RSAPrivateKey(pri, rsa, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
      (pkcs1Public ? PEM_write_bio_RSAPublicKey(pub, rsa) : PEM_write_bio_RSA_PUBKEY(pub, rsa)) == 1;
  if (ok) {
    privatePem = pemOf(pri);
    publicPem = pemOf(pub);
  }
  BIO_free(pri);
  BIO_free(pub);
  BN_free(e);
  RSA_free(rsa);
  return ok && !privatePem.empty() && !publicPem.empty();
}

int applyRsaBlocks(const StdString& input, size_t piece, size_t blockSize, const RsaBlockOp& op,
                   StdString& output) {
  StdByteArray work(blockSize + 1);
  output.wipe();
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  for (size_t offset = 0; offset < input.size(); offset += piece) {
    const size_t n = std::min(piece, input.size() - offset);
    std::memset(work.data(), 0, work.size());
    const int out = op(static_cast<int>(n), bytes + offset, work.data());
    if (out < 1) return out;
    output.append(reinterpret_cast<const char*>(work.data()), static_cast<size_t>(out));
  }
  return 1;
}

}  // namespace gatelite
