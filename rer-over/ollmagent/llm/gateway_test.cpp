#include "rer-over/ollmagent/llm/gateway.h"

#include <gtest/gtest.h>

#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm {
namespace {

TEST(BuildGatewayParameters, IdentityTable) {
  struct identityCase {
    GatewayParamsInput in;
    const char* product;
    const char* intention;
    const char* from;
    const char* scene;
    std::vector<std::string> extra;
  };
  const std::vector<std::string> def = {"请识别文件内容"};
  const identityCase cases[] = {
      {{.Category = "file"},
       "velocloud-quillo-web",
       "velocloud_quillo_normal",
       "AI_VELO_SMARTASSISTANT",
       "pc_browser_file",
       def},
      {{.ClientType = "quillo_perch", .Category = "general"},
       "velocloud-quillo-client",
       "velocloud_quillo_normal",
       "AI_VELO_SMARTASSISTANT",
       "soul_perch",
       def},
      {{.ClientType = "quillo_android_remote", .ExtraText = "x", .Mode = "expert"},
       "velocloud-quillo-mobile",
       "velocloud_quillo_expert",
       "AI_VELO_SMARTASSISTANT",
       "soul_perch",
       {"x"}},
      {{.ClientType = "wechat_mp", .Category = "annex"},
       "velocloud-quillo-miniprogram",
       "velocloud_quillo_normal",
       "AI_VELO_SMARTASSISTANT",
       "wechat_mp_annex",
       def},
      {{.ClientType = "velo_miniprogram"},
       "velocloud-quillo-web",
       "velocloud_quillo_normal",
       "AI_VELO_SMARTASSISTANT",
       "wechat_mp_general",
       def},
      {{.ClientType = "mac_dazovir", .Category = "websearch", .Mode = "Expert"},
       "velocloud-quillo-web",
       "velocloud_quillo_normal",
       "AI_VELO_SMARTASSISTANT",
       "pc_velo_general",
       def},
      {{.ClientType = "pc_vshow_outline", .Category = "file"},
       "velocloud-quillo-web",
       "velocloud_quillo_normal",
       "AI_DRIVE_VSHOW",
       "",
       def},
      {{.ClientType = "pad_ios", .Category = "file"},
       "velocloud-quillo-web",
       "velocloud_quillo_normal",
       "AI_VELO_SMARTASSISTANT",
       "pc_browser_general",
       def},
      {{.ClientType = "zavad_web", .Category = "ai_image"},
       "velocloud-quillo-web",
       "velocloud_quillo_normal",
       "AI_VELO_SMARTASSISTANT",
       "ai_image",
       def},
      {{.ClientType = "developer_api", .SecTextOverride = SecTextOverride{.From = "", .Scene = "s1"}},
       "velocloud-quillo-web",
       "velocloud_quillo_normal",
       "",
       "s1",
       {""}},
      {{.ClientType = "developer_api", .SecTextOverride = SecTextOverride{.From = "f1", .Scene = ""}},
       "velocloud-quillo-web",
       "velocloud_quillo_normal",
       "AI_VELO_SMARTASSISTANT",
       "pc_browser_general",
       def},
      {{.ClientType = "pc_browser", .SecTextOverride = SecTextOverride{.From = "f1", .Scene = "s1"}},
       "velocloud-quillo-web",
       "velocloud_quillo_normal",
       "AI_VELO_SMARTASSISTANT",
       "pc_browser_general",
       def},
  };
  for (const auto& c : cases) {
    auto p = BuildGatewayParameters(c.in);
    SCOPED_TRACE(c.in.ClientType + "/" + c.in.Category);
    EXPECT_EQ(p.ProductName, c.product);
    EXPECT_EQ(p.IntentionCode, c.intention);
    EXPECT_EQ(p.From, c.from);
    EXPECT_EQ(p.Scene, c.scene);
    EXPECT_EQ(p.ExtraText, c.extra);
  }
}

TEST(BuildGatewayParameters, CopiesTheCallerFieldsAndWarnsOnUnknownCategory) {
  GatewayParameters p;
  const std::string log = testsupport::CaptureLog([&] {
    p = BuildGatewayParameters({.Category = "AI_IMAGE",
                                .UserID = "u",
                                .CompanyID = "c",
                                .Language = "en",
                                .SessionID = "s",
                                .UIPosition = "side"});
  });
  EXPECT_EQ(p.Scene, "pc_browser_general");
  EXPECT_EQ(p.UserID, "u");
  EXPECT_EQ(p.CompanyID, "c");
  EXPECT_EQ(p.Language, "en");
  EXPECT_EQ(p.SessionID, "s");
  EXPECT_EQ(p.UIPosition, "side");
  EXPECT_EQ(p.ActionID, "");
  EXPECT_EQ(p.BillingToken, "");
  EXPECT_NE(log.find(R"(unknown gateway category \"AI_IMAGE\", fallback to general)"), std::string::npos)
      << log;
}

TEST(ResolveGatewayToken, OverrideAppliesToItsUserAndModelsOnly) {
  const auto ctx = WithPriorityGatewayOverride(base::Context::Background(),
                                               {.Token = "vip", .UserID = "u1", .ModelNames = {"m1"}});
  EXPECT_EQ(ResolveGatewayToken(&ctx, "def", "u1", "m1"), "vip");
  for (auto [user, model] : {std::pair{"u1", "m2"}, {"u2", "m1"}, {"", "m1"}, {"u1", ""}}) {
    EXPECT_EQ(ResolveGatewayToken(&ctx, "def", user, model), "def") << user << "/" << model;
  }
  EXPECT_EQ(ResolveGatewayToken(nullptr, "def", "u1", "m1"), "def");
  const auto plain = base::Context::Background();
  EXPECT_EQ(ResolveGatewayToken(&plain, "def", "u1", "m1"), "def");
  const auto empty = WithPriorityGatewayOverride(plain, {.Token = "", .UserID = "u1", .ModelNames = {"m1"}});
  EXPECT_EQ(ResolveGatewayToken(&empty, "def", "u1", "m1"), "def");
}

class recordingHook : public ProviderHook {
 public:
  recordingHook(std::string name, std::vector<std::string>* calls, base::Error fail = {})
      : name_(std::move(name)), calls_(calls), fail_(std::move(fail)) {}
  base::Error AfterProviderResponseHTTP(const base::Context&, HTTPResponseHookEvent& ev) override {
    calls_->push_back(name_ + ":after:" + ev.RequestID);
    return fail_;
  }
  base::Error BeforeProviderHeaders(const base::Context&, Header& h) override {
    calls_->push_back(name_ + ":headers");
    h.Set("X-Hook", name_);
    return fail_;
  }
  base::Error BeforeProviderRequestHTTP(const base::Context&, HTTPRequestHookEvent& ev) override {
    calls_->push_back(name_ + ":request");
    ev.Body += name_;
    return fail_;
  }

 private:
  std::string name_;
  std::vector<std::string>* calls_;
  base::Error fail_;
};

TEST(ProviderHooks, OuterBeforeInnerAndTheParentKeepsItsList) {
  std::vector<std::string> calls;
  const auto root = base::Context::Background();
  auto same = WithProviderHooks(root, {});
  EXPECT_EQ(same.node(), root.node());

  auto outer = WithProviderHooks(root, {std::make_shared<recordingHook>("A", &calls)});
  auto inner = WithProviderHooks(outer, {nullptr, std::make_shared<recordingHook>("B", &calls)});
  HTTPRequestHookEvent ev{.URL = "u", .Body = "{}", .Params = nullptr};
  EXPECT_OK(ApplyProviderHooksBeforeRequest(inner, ev));
  EXPECT_EQ(ev.Body, "{}AB");
  Header h;
  EXPECT_OK(ApplyProviderHooksBeforeHeaders(inner, h));
  EXPECT_EQ(h.Get("X-Hook"), "B");
  HTTPResponseHookEvent resp{.Status = 200, .Headers = {}, .RequestID = "r1"};
  EXPECT_OK(ApplyProviderHooksAfterResponse(inner, resp));
  EXPECT_EQ(calls, (std::vector<std::string>{"A:request", "B:request", "A:headers", "B:headers", "A:after:r1",
                                             "B:after:r1"}));

  calls.clear();
  HTTPRequestHookEvent again{.URL = "u", .Body = "", .Params = nullptr};
  EXPECT_OK(ApplyProviderHooksBeforeRequest(outer, again));
  EXPECT_EQ(calls, (std::vector<std::string>{"A:request"}));
  EXPECT_OK(ApplyProviderHooksBeforeRequest(root, again));
}

TEST(ProviderHooks, FirstErrorStopsTheWalk) {
  std::vector<std::string> calls;
  auto refused = base::New("refused by hook");
  auto ctx = WithProviderHooks(
      base::Context::Background(),
      {std::make_shared<recordingHook>("A", &calls, refused), std::make_shared<recordingHook>("B", &calls)});
  HTTPRequestHookEvent ev;
  EXPECT_EQ(ApplyProviderHooksBeforeRequest(ctx, ev), refused);
  EXPECT_EQ(calls, (std::vector<std::string>{"A:request"}));
}

}  // namespace
}  // namespace rer_over::ollmagent::llm
