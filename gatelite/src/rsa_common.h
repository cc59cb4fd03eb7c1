// What the device RSA keys of both builds share: making a pair of exponent 3 as PEM texts, and the
// block loop of their texts (the input cut into pieces, each turned into one output piece by an
// OpenSSL RSA operation, the outputs appended).
#pragma once

#include <cstddef>
#include <functional>

#include "gatelite/src/std_types.h"

namespace gatelite {

// generateRsaPemPair makes a pair of bits with public exponent 3: the private key as an unencrypted
// PKCS#1 PEM text, the public key as a PKCS#1 PEM text (pkcs1Public) or a SubjectPublicKeyInfo one.
bool generateRsaPemPair(int bits, bool pkcs1Public, StdString& privatePem, StdString& publicPem);

// RsaBlockOp turns n bytes at from into bytes at to and answers how many (below 1 on failure).
using RsaBlockOp = std::function<int(int n, const unsigned char* from, unsigned char* to)>;

// applyRsaBlocks runs op over pieces of at most piece bytes into a buffer of blockSize bytes and
// appends each result to output (emptied first). It answers 1, or the first failing result; the
// output then holds the pieces made before it.
int applyRsaBlocks(const StdString& input, size_t piece, size_t blockSize, const RsaBlockOp& op,
                   StdString& output);

}  // namespace gatelite
