#include "tallylite/kcodec/kcrypto.h"

#include <gtest/gtest.h>

#include <QtCore/QString>

namespace tallylite::kcrypto {
namespace {

QByteArray encoded(const QString& text) {
  QByteArray out;
  EXPECT_TRUE(aesEncodeString(text.toUtf8(), out));
  return out;
}

QString decoded(const QByteArray& data) {
  QByteArray out;
  EXPECT_TRUE(aesDecodeString(data, out));
  return QString::fromUtf8(out);
}

// The stored form of every encrypted value: a change of the key or of the layout would make every
// account file already written unreadable.
TEST(Kcrypto, EncodesWithTheLibrarysValueKey) {
  EXPECT_EQ(encoded(QStringLiteral("User")),
            QByteArrayLiteral("uNwgoMKAP6yRE+Vn9pFHAykNqHfqjXHSUAYmWoymPwEA"));
}

TEST(Kcrypto, RoundTripsText) {
  const QString texts[] = {
      QStringLiteral("a"),
      QStringLiteral("{\"userId\":\"123\",\"qvoSid\":\"s\"}"),
      QString::fromUtf8("h\u00e9llo \u65e5\u672c\u8a9e"),
      QString::fromUtf8("\U0001F600 \U0001D11E and more"),
      QString(1000, QLatin1Char('z')),
  };
  for (const QString& text : texts) EXPECT_EQ(decoded(encoded(text)), text) << text.toStdString();
}

TEST(Kcrypto, LengthFollowsCodePointsOfFourBytes) {
  // One character: one block plus the zero byte, 17 bytes, 24 Base64 characters with one "=".
  const QByteArray one = encoded(QStringLiteral("a"));
  EXPECT_EQ(one.size(), 24);
  EXPECT_TRUE(one.endsWith("=") && !one.endsWith("=="));
  EXPECT_EQ(QByteArray::fromBase64(one).size(), 17);
  EXPECT_EQ(QByteArray::fromBase64(one).back(), '\0');
  // Four characters outside the Basic Multilingual Plane are four units (16 bytes, two blocks with
  // the padding), not eight.
  EXPECT_EQ(
      QByteArray::fromBase64(encoded(QString::fromUtf8("\U0001F600\U0001F601\U0001F602\U0001F603"))).size(),
      33);
}

TEST(Kcrypto, EmptyInputIsRefusedAndLeavesTheOutput) {
  QByteArray out = "kept";
  EXPECT_FALSE(aesEncodeString(QByteArray(), out));
  EXPECT_FALSE(aesDecodeString(QByteArray(), out));
  EXPECT_EQ(out, QByteArrayLiteral("kept"));
}

TEST(Kcrypto, DataThatDoesNotDecryptIsStillAnAnswer) {
  // Under one whole block: empty text.
  for (const QByteArray& data : {QByteArrayLiteral("AAAA"), QByteArrayLiteral("not base64 at all")}) {
    QByteArray out = "kept";
    EXPECT_TRUE(aesDecodeString(data, out)) << data.toStdString();
    EXPECT_TRUE(out.isEmpty()) << data.toStdString();
  }
  // A block under another key: whatever it decrypts to, an answer.
  QByteArray out;
  EXPECT_TRUE(aesDecodeString(QByteArray(16, 'q').toBase64(), out));
}

}  // namespace
}  // namespace tallylite::kcrypto
