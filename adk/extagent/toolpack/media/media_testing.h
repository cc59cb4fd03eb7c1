// Test helpers of the image tools: a host that serves raw file reads from memory and records them,
// with a scripted user, gateway parameters, documents and files; fake vision and upload services, a
// host image generation and a quota store that record what they were asked; the parts of a result.
// Test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/hostops/test_fakes.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "adk/extagent/toolpack/media/generate_image.h"
#include "adk/extagent/toolpack/media/view_image.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace adk::extagent::toolpack::media::mtest {

using cards::testing::Args;
using cards::testing::Described;
using cards::testing::TextOf;

// Parts of a multimodal result, each as "text:<text>", "image:<url>" or "ref:<key>:<url>".
inline std::vector<std::string> PartsOf(const std::vector<llm::ContentPtr>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    if (auto* t = std::get_if<llm::TextContent>(p.get())) {
      out.push_back("text:" + t->Value);
    } else if (auto* r = std::get_if<llm::ImageRefContent>(p.get())) {
      out.push_back("ref:" + r->Key + ":" + r->URL);
    } else {
      out.push_back("image:" + p->Text());
    }
  }
  return out;
}
inline std::vector<std::string> PartsOf(const agents::ToolOutput& out) {
  auto* mm = std::get_if<llm::MultimodalContent>(out.Content.get());
  EXPECT_NE(mm, nullptr) << (out.Content ? out.Content->Text() : "no content");
  return mm ? PartsOf(mm->Parts) : std::vector<std::string>{};
}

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

// FakeImageContext is also an executor of the files family that answers raw reads of Disk (path
// to bytes) as the local host does: a missing file is an err text, the path it reports is Root +
// the path. Raw false plays a host that cannot read files whole; Content replaces the Base64 text
// of a path. OnRead runs before each answer; any other file operation fails. Its documents are
// FakeDocuments (CreateErr fails their creation); FS is a second files family, of plain reads.
class FakeImageContext final : public ImageContext,
                               public common::Implements<FakeImageContext, common::FileExecutor> {
 public:
  std::map<std::string, std::string> Disk;
  std::map<std::string, std::string> Content;
  std::string Root = "/ws/";
  bool Raw = true;
  bool Truncated = false;
  std::optional<common::HostUser> User = common::HostUser{.ID = "u1", .Name = "User", .CorpID = "corp1"};
  llm::GatewayParameters Gateway{.ProductName = "p", .IntentionCode = "ai_vision", .From = "f", .Scene = "s"};
  std::function<void(const std::string& path)> OnRead;
  base::Error CreateErr;
  common::testing::FakeFS FS;

  std::vector<std::string> Reads() const {
    std::lock_guard g(mu_);
    return reads_;
  }
  struct gatewayAsk {
    std::string Intention, Text, Extra;
  };
  std::vector<gatewayAsk> GatewayAsks() const {
    std::lock_guard g(mu_);
    return gatewayAsks_;
  }
  // Created names each document made, with its origin.
  std::vector<std::string> Created() const {
    std::lock_guard g(mu_);
    return created_;
  }
  std::shared_ptr<FakeDocument> LastDocument() const {
    std::lock_guard g(mu_);
    return last_;
  }

  std::string ID() override { return "id-" + std::to_string(++ids_); }
  std::optional<common::HostUser> CurrentUser() override { return User; }
  llm::GatewayParameters GetGatewayParams(const base::Context&, const std::string& intention, const std::string& text,
                                          const std::string& extra) override {
    std::lock_guard g(mu_);
    gatewayAsks_.push_back({intention, text, extra});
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
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context&, const typename Op::Request& p) {
    if constexpr (std::is_same_v<Op, common::ReadFileOp>) {
      {
        std::lock_guard g(mu_);
        reads_.push_back(p.Path + (p.Raw ? " raw" : ""));
      }
      if (OnRead) OnRead(p.Path);
      common::ReadFileResult r;
      auto it = Disk.find(p.Path);
      if (it == Disk.end()) {
        r.Err = "open " + Root + p.Path + ": no such file or directory";
        return r;
      }
      r.Raw = Raw;
      r.IsTruncated = Truncated;
      r.Path = Root + p.Path;
      auto c = Content.find(p.Path);
      r.Content = c != Content.end() ? c->second : rer_over::pkg::encrypt::StdEncode(it->second);
      return r;
    } else {
      return std::unexpected(base::Errorf("%s not faked", Op::Kind));
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> reads_;
  std::vector<gatewayAsk> gatewayAsks_;
  std::vector<std::string> created_;
  std::shared_ptr<FakeDocument> last_;
  std::atomic<int> ids_{0};
};

// FakeVision answers every question with Answer (or fails with Err) and keeps what it was asked.
class FakeVision : public VisionQueryProvider {
 public:
  struct Ask {
    std::vector<std::string> Images;
    std::string Question, System, Model;
  };
  std::string Answer = "a picture";
  base::Error Err;
  base::Result<std::string> QueryVision(const base::Context&, const std::vector<std::string>& images,
                                        const std::string& question, const std::string& system,
                                        const std::string& model) override {
    std::lock_guard g(mu_);
    asks_.push_back({images, question, system, model});
    if (Err) return std::unexpected(Err);
    return Answer;
  }
  std::vector<Ask> Asks() const {
    std::lock_guard g(mu_);
    return asks_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Ask> asks_;
};

// FakeUploads serves both uploads from functions of the sent map and keeps what was sent.
class FakeUploads final : public ImageUploader, public ImageKeyUploader {
 public:
  using Answer = std::function<base::Result<ImageIndexMap>(const ImageIndexMap&)>;
  Answer Links = [](const ImageIndexMap& m) {
    ImageIndexMap out;
    for (const auto& [k, v] : m) out[k] = "https://img.test/api/smartdesk/v1/short_link/k" + k;
    return base::Result<ImageIndexMap>(out);
  };
  Answer Keys;
  base::Result<ImageIndexMap> UploadImages(const base::Context&, const ImageIndexMap& images) override {
    std::lock_guard g(mu_);
    sent_.push_back(images);
    return Links(images);
  }
  base::Result<ImageIndexMap> UploadImageKeys(const base::Context&, const ImageIndexMap& images) override {
    std::lock_guard g(mu_);
    sent_.push_back(images);
    return Keys(images);
  }
  std::vector<ImageIndexMap> Sent() const {
    std::lock_guard g(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ImageIndexMap> sent_;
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
