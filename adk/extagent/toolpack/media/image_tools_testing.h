// What the tests of generate_image and image_search share: an image host with a scripted user,
// gateway parameters, documents and files; a host image generation and a quota store that record
// what they were asked; tool arguments from JSON text. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "adk/extagent/common/test_fakes.h"
#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "adk/extagent/toolpack/media/generate_image.h"

namespace adk::extagent::toolpack::media::mtest {

using cards::testing::Args;
using cards::testing::Described;
using cards::testing::TextOf;

// FakeDocument keeps what is written into it; Read answers URL (or ReadErr).
class FakeDocument final : public desktop::Document {
 public:
  explicit FakeDocument(std::string name) : name_(std::move(name)) {}
  std::string URL = "https://docs.test/img/1";
  base::Error WriteErr, ReadErr;
  std::optional<desktop::CCImageContent> Written;

  std::string Fullname() override { return name_; }
  desktop::DocumentOrigin Origin() override { return "generated"; }
  std::string UniqueID() override { return "doc-1"; }
  base::Result<std::vector<desktop::DocumentContent>> Read(const base::Context&, const desktop::ContentFormat& format,
                                                           int64_t limit) override {
    readAs = format + " " + std::to_string(limit);
    if (ReadErr) return std::unexpected(ReadErr);
    return std::vector<desktop::DocumentContent>{{.Data = URL}};
  }
  base::Error WriteAny(const base::Context&, const desktop::OpValue& content) override {
    if (WriteErr) return WriteErr;
    if (auto rec = content.As<CCImageContentRecord>()) Written = rec->Content();
    return {};
  }
  std::string readAs;

 private:
  std::string name_;
};

// FakeImageHost: ids "id-1", "id-2", ...; the user, gateway parameters and documents as scripted;
// files from FS.
class FakeImageHost final : public ImageContext {
 public:
  std::optional<common::HostUser> User = common::HostUser{.ID = "u1", .Name = "U", .CorpID = "c9"};
  llm::GatewayParameters Gateway{.ProductName = "quillo", .IntentionCode = "ai_image", .From = "f", .Scene = "s"};
  base::Error CreateErr;
  common::testing::FakeFS FS;

  std::vector<std::string> Created() const {
    std::lock_guard g(mu_);
    return created_;
  }
  std::shared_ptr<FakeDocument> LastDocument() const {
    std::lock_guard g(mu_);
    return last_;
  }
  std::vector<std::string> GatewayAsks() const {
    std::lock_guard g(mu_);
    return gatewayAsks_;
  }

  std::string ID() override { return "id-" + std::to_string(++ids_); }
  std::optional<common::HostUser> CurrentUser() override { return User; }
  llm::GatewayParameters GetGatewayParams(const base::Context&, const std::string& intention, const std::string& text,
                                          const std::string& extra) override {
    std::lock_guard g(mu_);
    gatewayAsks_.push_back(intention + "|" + text + "|" + extra);
    return Gateway;
  }
  base::Result<desktop::DocumentPtr> CreateDocument(const base::Context&, const std::string& name,
                                                    const desktop::DocumentOrigin& origin) override {
    std::lock_guard g(mu_);
    created_.push_back(name + " " + origin);
    if (CreateErr) return std::unexpected(CreateErr);
    last_ = std::make_shared<FakeDocument>(name);
    return last_;
  }
  base::Result<common::ReadFileResult> ReadFile(const base::Context& ctx, const common::ReadFileParams& p) override {
    return FS.ReadFile(ctx, p);
  }
  common::VirtualOSFileSystem* Files() override { return &FS; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> created_, gatewayAsks_;
  std::shared_ptr<FakeDocument> last_;
  std::atomic<int> ids_{0};
};

// FakeGenerator answers every request with Answer (or Err); with Block it waits for the call's
// context to end and fails with its error.
class FakeGenerator final : public ImageGenerationProvider {
 public:
  GeneratedImage Answer{.URL = "https://img.test/a.png"};
  base::Error Err;
  bool Block = false;
  struct Asked {
    std::string Prompt, PlanKey, Ratio;
    std::vector<std::string> References;
  };
  std::vector<Asked> Calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }

  base::Result<GeneratedImage> GenerateImage(const base::Context& ctx, const std::string& prompt,
                                             const std::string& planKey, const std::string& aspectRatio,
                                             const std::vector<std::string>& references) override {
    {
      std::lock_guard g(mu_);
      calls_.push_back({prompt, planKey, aspectRatio, references});
    }
    if (Block) {
      ctx.Done().Wait();
      return std::unexpected(ctx.Err());
    }
    if (Err) return std::unexpected(Err);
    return Answer;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Asked> calls_;
};

// FakeQuota answers Consume with Allowed (or ConsumeErr) and counts both operations.
class FakeQuota final : public ImageQuotaStore {
 public:
  bool Allowed = true;
  base::Error ConsumeErr;
  std::atomic<int> Consumed{0}, Released{0};
  base::Result<bool> Consume(const base::Context&, const std::string& userID) override {
    EXPECT_EQ(userID, "u1");
    ++Consumed;
    if (ConsumeErr) return std::unexpected(ConsumeErr);
    return Allowed;
  }
  base::Error Release(const base::Context&, const std::string& userID) override {
    EXPECT_EQ(userID, "u1");
    ++Released;
    return {};
  }
};

}  // namespace adk::extagent::toolpack::media::mtest
