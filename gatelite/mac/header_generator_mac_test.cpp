// The device headers of the macOS variant over a fake platform and a clock of the test: what is
// added, what is signed, when a signature is reused, and the result codes.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>

#include "gatelite/mac/device_info_query_mac.h"
#include "gatelite/mac/fake_mac_platform_testing.h"
#include "gatelite/src/base64url.h"
#include "gatelite/src/gatelite_testing.h"
#include "gatelite/src/header_generator.h"
#include "gatelite/src/signature_testing.h"

namespace gatelite::DeviceInfo {
namespace {

using gatelite::testing::OnNewThread;
using mac::testing::ScopedFakeMacPlatform;

constexpr const char* kRequest =
    R"({"header":{"x-qvo-app-name":"a","x-qvo-app-version":"1","x-qvo-device-code":"c"}})";

std::map<std::string, std::string> Data(const Json::Value& record) {
  std::map<std::string, std::string> data;
  for (const auto& name : record["data"].getMemberNames()) data[name] = record["data"][name].asString();
  return data;
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors)) << text;
  return v;
}

class HeaderGeneratorTest : public ::testing::Test {
 protected:
  // Generate runs one request on a thread of its own (the thread's ES256 key is made or loaded).
  Json::Value Generate(const std::string& request) {
    std::string answer;
    OnNewThread([&] { answer = generator_.generate(request); });
    return Parse(answer);
  }

  ScopedFakeMacPlatform platform_;
  int64_t now_ = 1700000000;
  KDeviceHeaderGenerator generator_{{.query = new KDeviceInfoQuery(), .nowSeconds = [this] { return now_; }}};
};

TEST_F(HeaderGeneratorTest, SignsTheSortedFactorsWithTheAdvertisedKey) {
  platform_.fake.host = "DESKTOP-ab";
  const Json::Value record = Generate(
      R"({"header":{"x-qvo-app-name":"a","x-qvo-app-version":"1","x-qvo-device-code":"c",)"
      R"("x-qvo-device-id":"","x-qvo-device-report-code":"","x-qvo-extra":"kept","x-qvo-platform-type":"win"}})");
  EXPECT_EQ(record["errorCode"].asInt(), 0);
  EXPECT_EQ(record["errorMsg"].asString(), "success");
  const auto data = Data(record);
  EXPECT_EQ(data.at("x-qvo-platform-type"), "mac");
  EXPECT_EQ(data.at("x-qvo-platform-version"), "14.2.1");
  EXPECT_EQ(data.at("x-qvo-device-trademark"), toBase64Url(StdByteArray("apple")));
  EXPECT_EQ(data.at("x-qvo-device-version"), toBase64Url(StdByteArray("Mac14,2")));
  EXPECT_EQ(data.at("x-qvo-device-name"), toBase64Url(StdByteArray("(ab)")));
  EXPECT_EQ(data.at("x-qvo-extra"), "kept");
  const std::string signature = data.at("x-qvo-device-signature");
  ASSERT_EQ(signature.substr(0, 11), "1700000000:");
  EXPECT_EQ(signature.size(), 11u + 88u);
  // Decoded trademark and version; the device name, the extra header and the empty report code
  // are not signed, the empty device id is.
  const std::string signedText =
      "1700000000x-qvo-app-name=a&x-qvo-app-version=1&x-qvo-device-code=c&x-qvo-device-id=&"
      "x-qvo-device-security-code=" +
      data.at("x-qvo-device-security-code") +
      "&x-qvo-device-trademark=apple&x-qvo-device-version=Mac14,2&x-qvo-platform-type=mac&"
      "x-qvo-platform-version=14.2.1";
  EXPECT_TRUE(gatelite::testing::VerifyDeviceSignature(data.at("x-qvo-device-security-code"), signedText,
                                                       signature.substr(11)));
}

TEST_F(HeaderGeneratorTest, SignatureIsReusedForTenMinutesUnlessForced) {
  const auto signatureOf = [&](const std::string& request) {
    return Data(Generate(request))["x-qvo-device-signature"];
  };
  const std::string first = signatureOf(kRequest);
  now_ += 599;
  EXPECT_EQ(signatureOf(kRequest), first);
  const std::string forcedRequest = std::string(kRequest).insert(1, R"("forceSign":true,)");
  const std::string forced = signatureOf(forcedRequest);
  EXPECT_NE(forced, first);
  EXPECT_EQ(forced.substr(0, 11), "1700000599:");
  // The forced signature replaced the cached one.
  EXPECT_EQ(signatureOf(kRequest), forced);
  // Other headers sign anew, and drop the entry of the older ones.
  const std::string other =
      R"({"header":{"x-qvo-app-name":"b","x-qvo-app-version":"1","x-qvo-device-code":"c"}})";
  const std::string otherSignature = signatureOf(other);
  EXPECT_NE(otherSignature, forced);
  EXPECT_NE(signatureOf(kRequest), forced);
  now_ += 600;
  EXPECT_NE(signatureOf(kRequest).substr(0, 11), "1700000599:");
  // "forceSign" counts only as a JSON boolean.
  const std::string cached = signatureOf(kRequest);
  EXPECT_EQ(signatureOf(std::string(kRequest).insert(1, R"("forceSign":"true",)")), cached);
}

TEST_F(HeaderGeneratorTest, MissingRequiredHeaderAnswersCodeTwoUnsigned) {
  for (const std::string request :
       {R"({"header":{"x-qvo-app-name":"a","x-qvo-app-version":"1"}})",
        R"({"header":{"x-qvo-app-name":"a","x-qvo-app-version":"1","x-qvo-device-code":""}})"}) {
    const Json::Value record = Generate(request);
    EXPECT_EQ(record["errorCode"].asInt(), 2);
    EXPECT_EQ(record["errorMsg"].asString(), "precheck header map failed");
    const auto data = Data(record);
    EXPECT_EQ(data.count("x-qvo-device-security-code"), 0u);
    EXPECT_EQ(data.count("x-qvo-device-signature"), 0u);
    EXPECT_EQ(data.at("x-qvo-app-name"), "a");
    for (const char* added : {"x-qvo-device-trademark", "x-qvo-device-version", "x-qvo-platform-type",
                              "x-qvo-platform-version", "x-qvo-device-name"}) {
      EXPECT_EQ(data.count(added), 1u) << added;
    }
  }
}

TEST_F(HeaderGeneratorTest, RequestThatIsNoObjectAnswersCodeTwo) {
  for (const std::string request : {"not json", "2", "[1,2]", R"({"header":[1]})", R"({"header":"x"})", ""}) {
    const Json::Value record = Generate(request);
    EXPECT_EQ(record["errorCode"].asInt(), 2) << request;
    EXPECT_EQ(record["errorMsg"].asString(), "precheck header map failed") << request;
  }
  // Comments are allowed.
  EXPECT_EQ(Generate(std::string("/* c */") + kRequest)["errorCode"].asInt(), 0);
}

TEST_F(HeaderGeneratorTest, HeaderValuesBecomeTexts) {
  const Json::Value record = Generate(
      R"({"header":{"x-qvo-app-name":"a","x-qvo-app-version":2,"x-qvo-device-code":"c","x-n":2.5,"x-u":18446744073709551615,)"
      R"("x-neg":-7,"x-b":true,"x-a":[1],"x-null":null,"x-o":{"k":[1, "v"]},"":"dropped"}})");
  const auto data = Data(record);
  EXPECT_EQ(data.at("x-qvo-app-version"), "2");
  EXPECT_EQ(data.at("x-n"), "2.500000");
  EXPECT_EQ(data.at("x-u"), "18446744073709551615");
  EXPECT_EQ(data.at("x-neg"), "-7");
  EXPECT_EQ(data.at("x-b"), "true");
  EXPECT_EQ(data.at("x-a"), "");
  EXPECT_EQ(data.at("x-null"), "");
  EXPECT_EQ(data.at("x-o"), R"({"k":[1,"v"]})");
  EXPECT_EQ(data.count(""), 0u);
}

TEST_F(HeaderGeneratorTest, ResultRecordIsCompactWithMembersInByteOrder) {
  std::string answer;
  OnNewThread([&] { answer = generator_.generate(R"({"header":{"x-qvo-app-name":"a"}})"); });
  EXPECT_EQ(answer, R"({"data":{"x-qvo-app-name":"a","x-qvo-device-name":")" +
                        toBase64Url(StdByteArray("(test-host)")) +
                        R"(","x-qvo-device-trademark":"YXBwbGU=",)"
                        R"("x-qvo-device-version":")" +
                        toBase64Url(StdByteArray("Mac14,2")) +
                        R"(","x-qvo-platform-type":"mac","x-qvo-platform-version":"14.2.1"},)"
                        R"("errorCode":2,"errorMsg":"precheck header map failed"})");
}

// A provider whose thread gets a given ES256 object (null: none).
class StubProvider : public ICryptoProvider {
 public:
  explicit StubProvider(IES256Crypto* crypto) : crypto_(crypto) {}
  IES256Crypto* getES256Crypto() override { return crypto_; }
  IRSACrypto* getRSACrypto() override { return nullptr; }
  IEnhancedCrypto* getEnhancedCrypt() override { return nullptr; }

 private:
  IES256Crypto* crypto_;
};

// An ES256 object that cannot sign.
class FailingSigner : public IES256Crypto {
 public:
  StdString getAlgorithmType() override { return "ES256"; }
  bool sign(const StdString&, StdString&) override {
    m_errorString = "check env failed";
    return false;
  }
  bool verify(const StdString&, const StdString&) override { return false; }
  StdString getJWKPublicKey() override { return "JWK"; }
};

TEST(HeaderGeneratorFailureTest, WithoutKeyOrQueryOrSignature) {
  ScopedFakeMacPlatform platform;
  FailingSigner signer;
  StubProvider none(nullptr);
  StubProvider failing(&signer);
  const struct {
    std::string name;
    ICryptoProvider* provider;
    bool withQuery;
    std::string answerStart;
  } cases[] = {
      {"no key", &none, true, R"({"data":null,"errorCode":3,"errorMsg":"get crypto failed"})"},
      {"no query", &failing, false, R"({"data":null,"errorCode":3,"errorMsg":"get deviceQuery failed"})"},
      {"signing fails", &failing, true, R"({"data":{)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KDeviceHeaderGenerator generator({.query = c.withQuery ? new KDeviceInfoQuery() : nullptr,
                                      .nowSeconds = [] { return 5; },
                                      .provider = c.provider});
    const std::string answer = generator.generate(kRequest);
    EXPECT_TRUE(answer.starts_with(c.answerStart)) << answer;
    if (c.name == "signing fails") {
      EXPECT_TRUE(answer.ends_with(R"("errorCode":4,"errorMsg":"check env failed"})")) << answer;
      EXPECT_NE(answer.find(R"("x-qvo-device-security-code":"JWK")"), std::string::npos);
      EXPECT_EQ(answer.find("x-qvo-device-signature"), std::string::npos);
    }
  }
}

TEST(HeaderRequestTest, TextToInt64ReadsTheLeadingNumber) {
  EXPECT_EQ(internal::textToInt64("1700000000", 0), 1700000000);
  EXPECT_EQ(internal::textToInt64("-12abc", 0), -12);
  EXPECT_EQ(internal::textToInt64("abc", 7), 7);
  EXPECT_EQ(internal::textToInt64("", 7), 7);
  EXPECT_EQ(internal::textToInt64("99999999999999999999", 7), 7);
}

}  // namespace
}  // namespace gatelite::DeviceInfo
