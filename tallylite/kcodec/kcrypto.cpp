#include "tallylite/kcodec/kcrypto.h"

#include <QtCore/QString>
#include <QtCore/QVector>

#include "tallylite/kcodec/kaes.h"

#ifndef TALLYLITE_VALUE_KEY
#error "TALLYLITE_VALUE_KEY (64 hexadecimal digits) is set by the build"
#endif

namespace tallylite::kcrypto {

namespace {

// The value key, decoded from the build setting when it is needed, so that the binary holds no
// 32-byte constant of it.
QByteArray valueKey() {
  QByteArray key = QByteArray::fromHex(QByteArrayLiteral(TALLYLITE_VALUE_KEY));
  key.resize(32);
  return key;
}

}  // namespace

bool aesEncodeString(const QByteArray& input, QByteArray& output) {
  if (input.isEmpty()) return false;
  const QVector<uint> units = QString::fromUtf8(input).toUcs4();
  QByteArray plain;
  plain.reserve(units.size() * 4);
  for (uint u : units) {
    plain.append(static_cast<char>(u & 0xff));
    plain.append(static_cast<char>((u >> 8) & 0xff));
    plain.append(static_cast<char>((u >> 16) & 0xff));
    plain.append(static_cast<char>((u >> 24) & 0xff));
  }
  const QByteArray key = valueKey();
  QByteArray cipher(static_cast<int>(kcodec::get_aes_encrypt_result_len(plain.size())), '\0');
  (void)kcodec::aes256_ecb_pkcs5padding_encrypt(reinterpret_cast<const unsigned char*>(key.constData()),
                                                reinterpret_cast<const unsigned char*>(plain.constData()),
                                                reinterpret_cast<unsigned char*>(cipher.data()),
                                                plain.size());
  cipher.append('\0');
  output = cipher.toBase64();
  return true;
}

bool aesDecodeString(const QByteArray& input, QByteArray& output) {
  if (input.isEmpty()) return false;
  QByteArray cipher = QByteArray::fromBase64(input);
  cipher.truncate(cipher.size() & ~15);  // drops the zero byte after the blocks
  const QByteArray key = valueKey();
  QByteArray plain(cipher.size(), '\0');
  size_t plainSize = 0;
  if (!kcodec::aes256_ecb_pkcs5padding_decrypt(reinterpret_cast<const unsigned char*>(key.constData()),
                                               reinterpret_cast<const unsigned char*>(cipher.constData()),
                                               reinterpret_cast<unsigned char*>(plain.data()), cipher.size(),
                                               &plainSize)) {
    plainSize = 0;
  }
  QVector<uint> units;
  const auto* bytes = reinterpret_cast<const unsigned char*>(plain.constData());
  for (size_t i = 0; i + 4 <= plainSize; i += 4) {
    const uint u =
        uint{bytes[i]} | (uint{bytes[i + 1]} << 8) | (uint{bytes[i + 2]} << 16) | (uint{bytes[i + 3]} << 24);
    if (u == 0) break;
    units.append(u);
  }
  output = QString::fromUcs4(units.constData(), units.size()).toUtf8();
  return true;
}

}  // namespace tallylite::kcrypto
