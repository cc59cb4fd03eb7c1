// The macOS key stores together, as the provider uses them: the ES256 pair in velo.gatebase.plist
// protected by the RSA key of abstorage.plist, both under the (fake) home folder. Every first use
// runs on a thread of its own: the crypto objects are the thread's.
#include "gatelite/mac/key_storage_mac.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gatelite/mac/fake_mac_platform_testing.h"
#include "gatelite/mac/plist_xml.h"
#include "gatelite/src/crypto_provider.h"
#include "gatelite/src/es256_crypto.h"
#include "gatelite/src/files.h"
#include "gatelite/src/gatelite_testing.h"

namespace gatelite {
namespace {

using gatelite::testing::Log;
using gatelite::testing::Logged;
using gatelite::testing::OnNewThread;
using mac::testing::ScopedFakeMacPlatform;

constexpr const char* kStore = "Library/Preferences/velo.gatebase.plist";
constexpr const char* kRsaFile = "Library/StorageAccess/abstorage.plist";

int storeFileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

mac::Dictionary readStore(const ScopedFakeMacPlatform& platform, const char* rel) {
  return mac::decodePlistXml(readWholeFile(platform.Home(rel)).value_or("")).value_or(mac::Dictionary{});
}

void writeStore(const ScopedFakeMacPlatform& platform, const char* rel, const mac::Dictionary& d) {
  ASSERT_TRUE(writeFileAtomically(platform.Home(rel), mac::encodePlistXml(d)));
}

// Jwk is the JWK a new thread's ES256 object hands out ("(none)" without an object).
std::string Jwk() {
  std::string jwk;
  OnNewThread([&] {
    IES256Crypto* crypto = KCryptoProvider::getInstance()->getES256Crypto();
    jwk = crypto ? std::string(crypto->getJWKPublicKey()) : "(none)";
  });
  return jwk;
}

TEST(MacKeyStoreTest, PairIsMadeStoredAndReloadedByANewThread) {
  ScopedFakeMacPlatform platform;
  Log().Clear();
  const std::string first = Jwk();
  ASSERT_NE(first, "(none)");
  EXPECT_TRUE(Logged("warning gatelite exportKeyPair read from plist failed!")) << testing::LogText();
  const mac::Dictionary store = readStore(platform, kStore);
  ASSERT_EQ(store.size(), 2u);
  EXPECT_FALSE(store.at("ES256_pub").empty());
  EXPECT_FALSE(store.at("ES256_pri").empty());
  // The stored texts are the RSA-protected forms, not PEM.
  EXPECT_EQ(store.at("ES256_pri").find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(storeFileMode(platform.Home(kStore)), 0600);
  EXPECT_EQ(storeFileMode(platform.Home("Library/Preferences")), 0700);
  EXPECT_EQ(Jwk(), first);
  EXPECT_EQ(readStore(platform, kStore), store);
  // Nothing of the keys in the log.
  for (const auto& line : Log().Lines()) EXPECT_EQ(line.find("KEY"), std::string::npos) << line;
}

TEST(MacKeyStoreTest, NewRsaPairMakesANewES256Pair) {
  ScopedFakeMacPlatform platform;
  const std::string first = Jwk();
  mac::Dictionary rsa = readStore(platform, kRsaFile);
  rsa.erase("rsa_pri");
  writeStore(platform, kRsaFile, rsa);
  Log().Clear();
  const std::string second = Jwk();
  EXPECT_NE(second, "(none)");
  EXPECT_NE(second, first);
  const auto lines = Log().Lines();
  const auto at = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) - lines.begin();
  };
  const auto rsaEmpty = at("warning gatelite loadKeyPair pubValue/priValue is empty");
  const auto rsaMade = at("info gatelite create create KRSACryptoMac success");
  const auto es256Made = at("info gatelite create create ES256Crypto success");
  ASSERT_LT(es256Made, static_cast<long>(lines.size())) << testing::LogText();
  EXPECT_LT(rsaEmpty, rsaMade);
  EXPECT_LT(rsaMade, es256Made);
  EXPECT_EQ(Jwk(), second);
}

TEST(MacKeyStoreTest, PrivateKeyUnderAnotherPassphraseIsReplaced) {
  ScopedFakeMacPlatform platform;
  (void)Jwk();
  std::string foreign;
  OnNewThread([&] {
    EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    EC_KEY_generate_key(key);
    StdString pub, pri, pubCoded, priCoded;
    ASSERT_TRUE(internal::convertECKeyToPubKey(key, pub));
    ASSERT_TRUE(internal::convertECKeyToPrivKey(key, "another passphrase", pri));
    EC_KEY_free(key);
    ASSERT_TRUE(encryptWithRSACrypto(pub, pubCoded));
    ASSERT_TRUE(encryptWithRSACrypto(pri, priCoded));
    foreign = pubCoded;
    writeStore(platform, kStore, {{"ES256_pub", pubCoded}, {"ES256_pri", priCoded}});
  });
  Log().Clear();
  const std::string jwk = Jwk();
  EXPECT_NE(jwk, "(none)");
  EXPECT_TRUE(Logged("error gatelite convertPrivKeyToECKey ecKey is nullptr")) << testing::LogText();
  EXPECT_NE(readStore(platform, kStore).at("ES256_pub"), foreign);
  EXPECT_EQ(Jwk(), jwk);
}

TEST(MacKeyStoreTest, ThreadWhoseFirstUseFailedKeepsNullAndANewThreadRetries) {
  ScopedFakeMacPlatform platform;
  // A file where the preferences folder should be: nothing can be stored.
  ASSERT_TRUE(makePrivateDirectories(platform.Home("Library")));
  ASSERT_TRUE(writeFileAtomically(platform.Home("Library/Preferences"), "in the way"));
  std::thread failed;
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  failed = std::thread([&] {
    EXPECT_EQ(KCryptoProvider::getInstance()->getES256Crypto(), nullptr);
    {
      std::unique_lock lock(mu);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return step == 2; });
    }
    // The folder can be made now, but this thread does not try again.
    EXPECT_EQ(KCryptoProvider::getInstance()->getES256Crypto(), nullptr);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return step == 1; });
  }
  ASSERT_EQ(::unlink(platform.Home("Library/Preferences").c_str()), 0);
  EXPECT_NE(Jwk(), "(none)");
  {
    std::lock_guard lock(mu);
    step = 2;
    cv.notify_all();
  }
  failed.join();
}

TEST(MacKeyStoreTest, StoreHoldsOnlyTheLastPair) {
  ScopedFakeMacPlatform platform;
  // Other entries, and the pair of another name, go at the first store.
  ASSERT_TRUE(makePrivateDirectories(platform.Home("Library/Preferences")));
  writeStore(platform, kStore, {{"unrelated", "x"}});
  OnNewThread([&] {
    KKeyStorageMac store;
    ASSERT_TRUE(store.importKeyPair("A", "pub-a", "pri-a"));
    ASSERT_TRUE(store.importKeyPair("B", "pub-b", "pri-b"));
    const mac::Dictionary d = readStore(platform, kStore);
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(d.count("B_pub") + d.count("B_pri"), 2u);
    StdString pub, pri;
    Log().Clear();
    EXPECT_FALSE(store.exportKeyPair("A", pub, pri));
    EXPECT_TRUE(Logged("warning gatelite exportKeyPair read from plist failed!"));
    ASSERT_TRUE(store.exportKeyPair("B", pub, pri));
    EXPECT_EQ(pub, "pub-b");
    EXPECT_EQ(pri, "pri-b");
  });
}

TEST(MacKeyStoreTest, EmptyOrMissingEntriesAreNoPair) {
  const struct {
    std::string name;
    std::optional<mac::Dictionary> file;  // none: no file at all
  } cases[] = {
      {"no file", std::nullopt},
      {"empty file", mac::Dictionary{}},
      {"empty value", mac::Dictionary{{"ES256_pub", "x"}, {"ES256_pri", ""}}},
      {"one entry", mac::Dictionary{{"ES256_pub", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFakeMacPlatform platform;
    if (c.file) {
      ASSERT_TRUE(makePrivateDirectories(platform.Home("Library/Preferences")));
      if (c.file->empty()) {
        ASSERT_TRUE(writeFileAtomically(platform.Home(kStore), ""));
      } else {
        writeStore(platform, kStore, *c.file);
      }
    }
    OnNewThread([] {
      KKeyStorageMac store;
      StdString pub, pri;
      Log().Clear();
      EXPECT_FALSE(store.exportKeyPair("ES256", pub, pri));
      EXPECT_EQ(Log().Lines(),
                std::vector<std::string>{"warning gatelite exportKeyPair read from plist failed!"});
    });
    // The path is made even when there was no file: folder and an empty file.
    EXPECT_TRUE(readWholeFile(platform.Home(kStore)).has_value());
  }
}

TEST(MacKeyStoreTest, FirstUsesAtOnceShareOnePair) {
  ScopedFakeMacPlatform platform;
  std::string a, b;
  const auto first = [](std::string& jwk) {
    IES256Crypto* crypto = KCryptoProvider::getInstance()->getES256Crypto();
    jwk = crypto ? std::string(crypto->getJWKPublicKey()) : "(none)";
  };
  std::thread ta([&] { first(a); });
  std::thread tb([&] { first(b); });
  ta.join();
  tb.join();
  EXPECT_NE(a, "(none)");
  EXPECT_EQ(a, b);
  EXPECT_EQ(Jwk(), a);
  EXPECT_EQ(storeFileMode(platform.Home("Library/Preferences/velo.gatebase.plist.lock")), 0600);
}

}  // namespace
}  // namespace gatelite
