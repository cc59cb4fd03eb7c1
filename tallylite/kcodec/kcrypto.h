// The account library's string cipher: a text becomes Base64 of its AES-256-ECB encryption under the
// library's value key. Encrypted settings values are stored in this form, so it is a file format:
// every process and every build that shares the account files uses the same key.
#pragma once

#include <QtCore/QByteArray>

namespace tallylite::kcrypto {

// aesEncodeString writes the UTF-8 text of input as UTF-32LE code units, encrypts them (PKCS#5
// padding), appends one zero byte and stores Base64 (with padding) of it all in output. False,
// output untouched, for empty input.
bool aesEncodeString(const QByteArray& input, QByteArray& output);

// aesDecodeString reverses aesEncodeString and stores the UTF-8 text in output: the whole blocks of
// the Base64 data are decrypted and read up to the first zero code unit. Data that does not decrypt
// gives an empty or meaningless text, still true. False, output untouched, for empty input.
bool aesDecodeString(const QByteArray& input, QByteArray& output);

}  // namespace tallylite::kcrypto
