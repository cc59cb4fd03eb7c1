#include "tallylite/src/ipc/account_message.h"

#include <gtest/gtest.h>

#include <climits>

#include "tallylite/kcodec/kcrypto.h"
#include "tallylite/tallylite_testing.h"

namespace tallylite {
namespace {

QByteArray Plain(const QByteArray& messageBytes) {
  QByteArray text;
  EXPECT_TRUE(kcrypto::aesDecodeString(messageBytes, text));
  return text;
}

TEST(AccountMessageCipher, LengthsFollowTheUtf32PlaintextAndItsPadding) {
  struct Case {
    QString text;
    int cipherBytes;  // before Base64, with the trailing zero byte
  };
  const Case cases[] = {
      {QStringLiteral("abc"), 17},                     // 12 bytes: one block
      {QStringLiteral("0123456789abcdef"), 81},        // 64 bytes: a whole padding block follows
      {QString::fromUtf8("\xF0\x9F\x98\x80"), 17},     // outside the BMP: 4 bytes, not 8
      {QString(), 0},                                  // nothing to encode
  };
  for (const Case& c : cases) {
    QByteArray out;
    const bool ok = kcrypto::aesEncodeString(c.text.toUtf8(), out);
    if (c.cipherBytes == 0) {
      EXPECT_FALSE(ok);
      continue;
    }
    ASSERT_TRUE(ok) << c.text.toStdString();
    EXPECT_EQ(QByteArray::fromBase64(out).size(), c.cipherBytes) << c.text.toStdString();
    QByteArray back;
    EXPECT_TRUE(kcrypto::aesDecodeString(out, back));
    EXPECT_EQ(QString::fromUtf8(back), c.text);
  }
  QByteArray abc;
  ASSERT_TRUE(kcrypto::aesEncodeString("abc", abc));
  EXPECT_EQ(abc.size(), 24);
}

TEST(AccountMessageCipher, StopsAtAZeroByteAndDecodesShortDataToNothing) {
  QByteArray out, back;
  ASSERT_TRUE(kcrypto::aesEncodeString(QByteArray("ab\0cd", 5), out));
  ASSERT_TRUE(kcrypto::aesDecodeString(out, back));
  EXPECT_EQ(back, "ab");
  // Fewer than 16 decoded bytes: true, and empty.
  back = "left";
  EXPECT_TRUE(kcrypto::aesDecodeString(QByteArray("short").toBase64(), back));
  EXPECT_TRUE(back.isEmpty());
}

TEST(AccountMessage, RequestHeaderIsCompactJsonInKeyOrder) {
  AccountRequestMessage request;
  request.cid = QStringLiteral("peer");
  request.method = QStringLiteral("m");
  EXPECT_EQ(Plain(request.toByteArray()), R"({"cid":"peer","mid":0,"msg":{"method":"m","params":{}},"type":1})");

  AccountResponeMessage answer;
  answer.cid = QStringLiteral("back");
  answer.mid = 7;
  answer.resultMap = {{"result", "ok"}, {"data", QVariantMap{{"b", 2}, {"a", true}}}};
  EXPECT_EQ(Plain(answer.toByteArray()),
            R"({"cid":"back","mid":7,"msg":{"resultMap":{"data":{"a":true,"b":2},"result":"ok"}},"type":2})");
}

TEST(AccountMessage, RoundTripsAndMismatchedBodiesDecodeEmpty) {
  AccountRequestMessage request;
  request.cid = QStringLiteral("c");
  request.mid = INT_MAX;
  request.method = QStringLiteral("getTaskList");
  request.params = {{"groupName", "g"}, {"n", 3}, {"list", QStringList{"x", "y"}}};
  const QByteArray bytes = request.toByteArray();

  AccountRequestMessage decoded;
  decoded.fromByteArray(bytes);
  EXPECT_EQ(decoded.mid, INT_MAX);
  EXPECT_EQ(decoded.type, AccountMessageHeader::Request);
  EXPECT_EQ(decoded.cid, QStringLiteral("c"));
  EXPECT_EQ(decoded.method, QStringLiteral("getTaskList"));
  EXPECT_EQ(decoded.params.value("n").toInt(), 3);
  EXPECT_EQ(decoded.params.value("list").toStringList(), (QStringList{"x", "y"}));

  // Read with the answer's class: the body keys do not match.
  AccountResponeMessage wrong;
  wrong.fromByteArray(bytes);
  EXPECT_EQ(wrong.type, AccountMessageHeader::Request);
  EXPECT_TRUE(wrong.resultMap.isEmpty());

  // What does not decrypt or parse is a bare header.
  for (const QByteArray& junk : {QByteArray("not base64 at all"), QByteArray("{}").toBase64(), QByteArray()}) {
    AccountRequestMessage bad;
    bad.fromByteArray(junk);
    EXPECT_EQ(bad.type, 0);
    EXPECT_EQ(bad.mid, 0);
    EXPECT_TRUE(bad.cid.isEmpty());
    EXPECT_TRUE(bad.method.isEmpty());
  }
}

}  // namespace
}  // namespace tallylite
