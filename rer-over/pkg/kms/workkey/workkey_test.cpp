#include "rer-over/pkg/kms/workkey/workkey.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/logs/logs_testing.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::kms::workkey {
namespace {

namespace enc = rer_over::pkg::encrypt;

const std::string kKey = "0123456789abcdef";

// Logged keeps the records of the process logger as (level, message) pairs.
class Logged : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::Config cfg;
    cfg.Format = "json";
    cfg.Level = "debug";
    logs::MustSetup(cfg);
    logs::SetLevel("debug");
    logs::StandardLogger().SetOutput(out_);
  }
  void TearDown() override { logs::StandardLogger().SetOutput(logs::Stderr()); }
  std::vector<std::pair<std::string, std::string>> Records() const {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& r : out_->Records()) {
      auto j = base::json::Parse(r).value_or(nlohmann::json::object());
      got.emplace_back(j.value("level", ""), j.value("msg", ""));
    }
    return got;
  }
  std::shared_ptr<logs::testing::MemoryWriter> out_ = std::make_shared<logs::testing::MemoryWriter>();
};

using LoadingKeyLoaderTest = Logged;

TEST_F(LoadingKeyLoaderTest, RetriesThenKeepsTheKey) {
  int calls = 0;
  auto loader = NewLoadingKeyLoader([&](const base::Context& ctx) -> base::Result<std::string> {
    ++calls;
    // Each attempt runs under its own deadline.
    EXPECT_TRUE(ctx.Deadline().has_value());
    if (calls < 3) return std::unexpected(base::Errorf("service down %d", calls));
    return kKey;
  });
  EXPECT_EQ(loader->Load(base::Context()).value_or("?"), kKey);
  EXPECT_EQ(loader->Load(base::Context()).value_or("?"), kKey);
  EXPECT_EQ(calls, 3);
  using R = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Records(), (R{{"error", "load key from kms failed:service down 1"},
                          {"error", "load key from kms failed:service down 2"}}));
}

TEST_F(LoadingKeyLoaderTest, GivesUpAfterThreeAttemptsAndTriesAgainLater) {
  int calls = 0;
  auto loader = NewLoadingKeyLoader([&](const base::Context&) -> base::Result<std::string> {
    ++calls;
    return std::unexpected(base::New("boom"));
  });
  auto got = loader->Load(base::Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "load key from kms failed: retried 3 times, last err: boom");
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(loader->Load(base::Context()));
  EXPECT_EQ(calls, 6);
}

TEST_F(LoadingKeyLoaderTest, EndedContextStopsTheLoop) {
  int calls = 0;
  auto loader = NewLoadingKeyLoader([&](const base::Context&) -> base::Result<std::string> {
    ++calls;
    return kKey;
  });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(loader->Load(ctx).error(), base::Canceled);
  EXPECT_EQ(calls, 0);
}

TEST_F(LoadingKeyLoaderTest, ConcurrentCallersShareOneLoad) {
  std::atomic<int> calls{0};
  auto loader = NewLoadingKeyLoader([&](const base::Context&) -> base::Result<std::string> {
    ++calls;
    return kKey;
  });
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (loader->Load(base::Context()).value_or("") == kKey) ++ok;
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(LoadingKeyLoaderTest, AWaitingCallersContextEndsItsWaitWhileAnotherLoads) {
  testsupport::Gate loading, release;
  auto loader = NewLoadingKeyLoader([&](const base::Context&) -> base::Result<std::string> {
    loading.Open();
    EXPECT_TRUE(release.Wait());
    return kKey;
  });
  std::jthread first([&] { EXPECT_EQ(loader->Load(base::Context()).value_or("?"), kKey); });
  ASSERT_TRUE(loading.Wait());
  // The first caller's load is under way: the second's ended context answers at once.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto second = loader->Load(ctx);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), base::Canceled);
  release.Open();
  first.join();
  EXPECT_EQ(loader->Load(ctx).value_or("?"), kKey);  // kept: no load, no wait
}

TEST_F(LoadingKeyLoaderTest, AWaiterLoadsItselfWhenTheLoadItWaitedForWasCancelled) {
  testsupport::Gate loading;
  std::atomic<int> calls{0};
  auto [firstCtx, cancelFirst] = base::WithCancel(base::Context());
  auto loader = NewLoadingKeyLoader([&](const base::Context& ctx) -> base::Result<std::string> {
    if (++calls == 1) {
      loading.Open();
      while (!ctx.Done().WaitFor(testsupport::kWaitBound)) {
      }
      return std::unexpected(ctx.Err());
    }
    return kKey;
  });
  std::jthread first([&, c = firstCtx] { EXPECT_FALSE(loader->Load(c)); });
  ASSERT_TRUE(loading.Wait());
  std::jthread second([&] { EXPECT_EQ(loader->Load(base::Context()).value_or("?"), kKey); });
  cancelFirst();
  first.join();
  second.join();
  EXPECT_EQ(calls.load(), 2);
}

TEST(LoadingReaderEncryptor, IsAESOFBUnderTheLoadedKey) {
  const base::Context ctx;
  auto key = NewLoadingReaderEncryptor(
      NewLoadingKeyLoader([](const base::Context&) -> base::Result<std::string> { return kKey; }));
  auto sealed = key->Encrypt(ctx, "field value");
  ASSERT_OK(sealed);
  EXPECT_EQ(enc::AESOFBDecrypt(kKey, *sealed).value_or("?"), "field value");
  EXPECT_EQ(key->Decrypt(ctx, *sealed).value_or("?"), "field value");

  auto text = key->EncryptToBase64(ctx, "field value");
  ASSERT_OK(text);
  EXPECT_EQ(enc::AESOFBDecrypt(kKey, enc::StdDecode(*text).value()).value_or("?"), "field value");
  EXPECT_EQ(key->DecryptFromBase64(ctx, *text).value_or("?"), "field value");
  EXPECT_EQ(key->DecryptFromBase64(ctx, "%%%").error().Text(), "illegal base64 data at input byte 0");

  auto r = key->EncryptReader(ctx, std::make_shared<base::StringReader>("streamed"));
  ASSERT_OK(r);
  const std::string streamed = base::ReadAll(**r).value();
  auto back = key->DecryptReader(ctx, std::make_shared<base::StringReader>(streamed));
  ASSERT_OK(back);
  EXPECT_EQ(base::ReadAll(**back).value_or("?"), "streamed");
}

TEST(LoadingReaderEncryptor, LoadFailureFailsEveryOperation) {
  const base::Context ctx;
  auto key =
      NewLoadingReaderEncryptor(NewLoadingKeyLoader([](const base::Context&) -> base::Result<std::string> {
        return std::unexpected(base::New("no key"));
      }));
  const std::string want = "load key from kms failed: retried 3 times, last err: no key";
  EXPECT_EQ(key->Encrypt(ctx, "x").error().Text(), want);
  EXPECT_EQ(key->Decrypt(ctx, "x").error().Text(), want);
  EXPECT_EQ(key->EncryptToBase64(ctx, "x").error().Text(), want);
  EXPECT_EQ(key->DecryptFromBase64(ctx, "eA==").error().Text(), want);
  EXPECT_EQ(key->EncryptReader(ctx, std::make_shared<base::StringReader>("x")).error().Text(), want);
  EXPECT_EQ(key->DecryptReader(ctx, std::make_shared<base::StringReader>("x")).error().Text(), want);
}

// ChunkedForTest hands out one byte a read, so a wrapper must read to the end.
class ChunkedForTest : public base::Reader {
 public:
  explicit ChunkedForTest(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= s_.size()) return std::unexpected(base::ErrEOF);
    buf[0] = s_[pos_++];
    return 1;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// tagging marks data so the test sees which direction ran.
class tagging : public Encryptor {
 public:
  base::Result<std::string> Decrypt(const base::Context&, std::string_view d) override {
    if (!d.starts_with("E(")) return std::unexpected(base::New("not sealed"));
    return std::string(d.substr(2, d.size() - 3));
  }
  base::Result<std::string> Encrypt(const base::Context&, std::string_view d) override {
    return "E(" + std::string(d) + ")";
  }
};

TEST(ReaderEncryptorWrapper, CallsTheEncryptorOnWholeInputs) {
  const base::Context ctx;
  auto key = NewReaderEncryptorWrapper(std::make_shared<tagging>());
  EXPECT_EQ(key->Encrypt(ctx, "v").value_or("?"), "E(v)");
  EXPECT_EQ(key->Decrypt(ctx, "E(v)").value_or("?"), "v");
  EXPECT_EQ(key->EncryptToBase64(ctx, "v").value_or("?"), enc::StdEncode("E(v)"));
  EXPECT_EQ(key->DecryptFromBase64(ctx, enc::StdEncode("E(v)")).value_or("?"), "v");
  EXPECT_EQ(key->Decrypt(ctx, "plain").error().Text(), "not sealed");

  auto r = key->EncryptReader(ctx, std::make_shared<ChunkedForTest>("abcdef"));
  ASSERT_OK(r);
  EXPECT_EQ(base::ReadAll(**r).value_or("?"), "E(abcdef)");
  auto back = key->DecryptReader(ctx, std::make_shared<base::StringReader>("E(abcdef)"));
  ASSERT_OK(back);
  EXPECT_EQ(base::ReadAll(**back).value_or("?"), "abcdef");
}

TEST(NoopKms, PassesEverythingThrough) {
  const base::Context ctx;
  NoopKms key;
  EXPECT_EQ(key.Encrypt(ctx, "abc").value_or("?"), "abc");
  EXPECT_EQ(key.Decrypt(ctx, "abc").value_or("?"), "abc");
  EXPECT_EQ(key.EncryptToBase64(ctx, "abc").value_or("?"), "abc");
  EXPECT_EQ(key.DecryptFromBase64(ctx, "abc").value_or("?"), "abc");
  auto r = std::make_shared<base::StringReader>("x");
  EXPECT_EQ(key.EncryptReader(ctx, r).value_or(nullptr), r);
  EXPECT_EQ(key.DecryptReader(ctx, r).value_or(nullptr), r);
}

}  // namespace
}  // namespace rer_over::pkg::kms::workkey
