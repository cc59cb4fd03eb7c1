#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adk/extagent/hostops/test_fakes.h"
#include "adk/extagent/toolpack/media/media_testing.h"
#include "base/json.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::media {
namespace {

// imageHostCore is a session host that answers every operation with Answer; imageHost keeps no
// wiki pages, imageServicesHost also offers image services.
class imageHostCore : public common::testing::OwnPagesHost, public common::ContextManager {
 public:
  common::ContextManager* ContextManagerOf() override { return this; }
  nlohmann::json Answer;
  std::vector<std::string> Kinds;
  std::vector<std::string> Payloads;

  base::Result<std::unique_ptr<common::Operation>> NewOperation(const base::Context&,
                                                                const common::OperationType& kind) override {
    Kinds.push_back(kind);
    return std::unique_ptr<common::Operation>(std::make_unique<op>(this));
  }
  std::string GetParentID() override { return ""; }
  std::string ClientType() override { return "desktop"; }
  void Close() override {}
  std::string GetObjectKey(const std::string& n) override { return n; }
  std::string ID() override { return "host-id"; }
  std::string Language() override { return "zh"; }
  std::string Mode() override { return ""; }
  std::string SessionID() override { return "S"; }
  std::string SourceType() override { return ""; }
  std::optional<common::HostUser> CurrentUser() override { return common::HostUser{.ID = "u", .CorpID = "c"}; }
  common::URLContents URLFetch(const base::Context&, const std::vector<std::string>&) override { return {}; }

 private:
  class future : public common::Future {
   public:
    explicit future(nlohmann::json v) : v_(std::move(v)) {}
    base::Result<common::OpValue> Result() override { return common::OpValue(v_); }

   private:
    nlohmann::json v_;
  };
  class op : public common::Operation {
   public:
    explicit op(imageHostCore* h) : h_(h) {}
    base::Error Content(const common::OpValue&) override { return {}; }
    base::Error Start(const common::OpValue& p) override {
      h_->Payloads.push_back(base::json::Marshal(p.ToJSON()));
      return {};
    }
    base::Result<std::shared_ptr<common::Future>> End(const common::OpValue&) override {
      return std::shared_ptr<common::Future>(std::make_shared<future>(h_->Answer));
    }

   private:
    imageHostCore* h_;
  };
};

using imageHost = common::testing::WithoutPages<imageHostCore>;

class imageServicesHost final : public imageHost, public VisionQueryProvider, public ShortLinkOriginProvider {
 public:
  imageServicesHost() {
    OfferCapabilities({.Manager = this, .Retriers = this, .Vision = this, .ShortLinkOrigins = this});
  }
  base::Result<std::string> QueryVision(const base::Context&, const std::vector<std::string>& images,
                                        const std::string&, const std::string&, const std::string& model) override {
    return model + ":" + std::to_string(images.size());
  }
  std::vector<std::string> ShortLinkOrigins() override { return {"https://img.test"}; }
};

std::shared_ptr<common::ExecutionContextManager> wrap(std::shared_ptr<imageHost> host) {
  auto made = common::ExecutionContextManagerWrapper(base::Context(), std::move(host));
  EXPECT_TRUE(made) << made.error().Text();
  return made ? *made : nullptr;
}

TEST(ImageContext, TheAdaptersReadsAreRawAndItsUserCarriesTheCompany) {
  auto host = std::make_shared<imageHost>();
  host->Answer = {{"err", ""}, {"path", "/ws/a.png"}, {"content", "aGk="}, {"raw", true}};
  auto adapter = wrap(host);
  auto images = ImageContextOf(adapter);
  ASSERT_NE(images, nullptr);
  auto files = common::FamilyOf<common::FileExecutor>(adapter);
  ASSERT_NE(files, nullptr);
  auto got = common::Run<common::ReadFileOp>(*files, base::Context(), {.Path = "a.png", .Raw = true});
  ASSERT_OK(got);
  EXPECT_TRUE(got->Raw);
  EXPECT_EQ(got->Content, "aGk=");
  EXPECT_EQ(host->Kinds, std::vector<std::string>{"fs_read_file"});
  EXPECT_EQ(host->Payloads, std::vector<std::string>{R"({"path":"a.png","raw":true})"});
  EXPECT_EQ(images->CurrentUser()->CorpID, "c");
  EXPECT_EQ(images->ID(), "host-id");
  EXPECT_EQ(ImageContextOf(nullptr), nullptr);
}

TEST(ImageContext, ServicesAreFoundOnTheHostBehindTheAdapterAndOutliveIt) {
  auto plain = wrap(std::make_shared<imageHost>());
  EXPECT_EQ(ProviderOf<VisionQueryProvider>(plain), nullptr);
  EXPECT_EQ(ProviderOf<ImageUploader>(plain), nullptr);
  EXPECT_EQ(ProviderOf<VisionQueryProvider>(nullptr), nullptr);

  auto adapter = wrap(std::make_shared<imageServicesHost>());
  auto vision = ProviderOf<VisionQueryProvider>(adapter);
  auto origins = ProviderOf<ShortLinkOriginProvider>(adapter);
  ASSERT_NE(vision, nullptr);
  ASSERT_NE(origins, nullptr);
  EXPECT_EQ(ProviderOf<ImageKeyUploader>(adapter), nullptr);
  adapter.reset();
  auto answer = vision->QueryVision(base::Context(), {"a", "b"}, "q", "s", "m");
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, "m:2");
  EXPECT_EQ(origins->ShortLinkOrigins(), std::vector<std::string>{"https://img.test"});
}

}  // namespace
}  // namespace adk::extagent::toolpack::media
