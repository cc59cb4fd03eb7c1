#include "adk/sandbox/exec/skill_inspect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adk/sandbox/exec/skill_testing.h"
#include "adk/sandbox/exec/zip_testing.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::exec {
namespace {

using json = nlohmann::json;
using testing::WriteSkill;

// inspectSamples keeps each metric sample as "name label,label,...".
class inspectSamples final : public telemetry::Recorder {
 public:
  void AddCounter(std::string_view name, double, const std::vector<std::string>& labels) override { add(name, labels); }
  void ObserveHistogram(std::string_view name, double, const std::vector<std::string>& labels) override {
    add(name, labels);
  }
  void SetGauge(std::string_view name, double, const std::vector<std::string>& labels) override { add(name, labels); }
  std::vector<std::string> Take() {
    std::lock_guard g(mu_);
    return std::exchange(lines_, {});
  }

 private:
  void add(std::string_view name, const std::vector<std::string>& labels) {
    std::lock_guard g(mu_);
    lines_.push_back(std::string(name) + " " + base::Join(labels, ","));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class SkillInspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.srv().Post(R"(/x/api/public/v1/skills/inspect)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu);
        seenQuery = req.params.size() ? req.get_param_value("x_cc_region") : "";
        seenRegionHeader = req.get_header_value("x-cc-region");
        seenAuth = req.get_header_value("Authorization");
        seenFile = req.has_file("file") ? req.get_file_value("file").filename : "";
        upload = req.has_file("file") ? req.get_file_value("file").content : "";
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.Start();
    WriteSkill(skill, "pdf");
    settings = {.InspectAPIBaseURL = " " + server.URL("/x/") + " ",
                .InspectXCCRegion = " cn ",
                .InspectRequestAuth = [](rer_over::pkg::httpclient::Request& r) { r.Headers.Set("Authorization", "Bearer t"); },
                .TelemetryRecorder = samples};
  }
  base::Result<SkillInspectVerdict> inspect(const std::string& path) {
    return InspectSkill(base::Context::Background(), settings, path);
  }
  rer_over::pkg::httpclient::testing::LocalServer server;
  std::mutex mu;
  int status = 200;
  std::string body;
  std::string seenQuery, seenRegionHeader, seenAuth, seenFile, upload;
  testsupport::TempDir tmp;
  const std::string skill = tmp.Join("pdf");
  std::shared_ptr<inspectSamples> samples = std::make_shared<inspectSamples>();
  SkillInspectSettings settings;
};

TEST_F(SkillInspectTest, UploadsTheFolderAndReadsABareReport) {
  WriteSkill(tmp.Join("elsewhere"), "e");
  ASSERT_OK(base::fs::MkdirAll(skill + "/scripts/deep", 0755));
  ASSERT_OK(base::fs::WriteFile(skill + "/scripts/deep/run.py", "print(1)"));
  ASSERT_OK(base::fs::Symlink(tmp.Join("elsewhere/SKILL.md"), skill + "/scripts/link.md"));
  ASSERT_OK(base::fs::Symlink(skill, tmp.Join("via-link")));
  body = R"({"result":"ok","data":null,"risk_score":10,"extra":"kept"})";
  auto v = inspect(tmp.Join("via-link"));
  ASSERT_OK(v);
  EXPECT_EQ(v->RiskScore, 10);
  EXPECT_EQ(v->Recommendation, "SAFE");
  EXPECT_EQ(v->Severity, "LOW");
  EXPECT_TRUE(v->SafeToInstall);
  EXPECT_EQ(v->ScanMode, "static-only");
  {
    std::lock_guard g(mu);
    EXPECT_EQ(seenQuery, "cn");
    EXPECT_EQ(seenRegionHeader, "cn");
    EXPECT_EQ(seenAuth, "Bearer t");
    EXPECT_EQ(seenFile, "skill.zip");
    // The folder the link names, its links left out.
    EXPECT_EQ(testing::ZipNames(upload), (std::vector<std::string>{"SKILL.md", "scripts/deep/run.py"}));
  }
  EXPECT_EQ(samples->Take(),
            (std::vector<std::string>{"app_server_outbound_requests_total runtime_api,skill_inspect,POST,success,200,2xx,none",
                                      "app_server_outbound_duration_seconds runtime_api,skill_inspect,POST,success,2xx"}));
  auto m = base::json::Parse(inspectReportToMap(&*v)).value();
  EXPECT_EQ(m, (json{{"err", ""},
                     {"result", "ok"},
                     {"data", nullptr},
                     {"risk_score", 10},
                     {"extra", "kept"},
                     {"safe_to_install", true},
                     {"scan_mode", "static-only"}}));
}

TEST_F(SkillInspectTest, WithoutARegionNeitherQueryNorHeaderIsSent) {
  settings.InspectXCCRegion = "  ";
  body = R"({"risk_score":1})";
  ASSERT_OK(inspect(skill));
  std::lock_guard g(mu);
  EXPECT_EQ(seenQuery, "");
  EXPECT_EQ(seenRegionHeader, "");
}

TEST_F(SkillInspectTest, FailedAnswersAreNamedAndCountedOnce) {
  struct Case {
    int status;
    std::string body, err, outcome;
  };
  const std::vector<Case> cases = {
      {503, R"({"v7code":503433001,"result":"Other","msg":"m"})", "skill inspect skipped: cloud sandbox unavailable",
       "failure,503,5xx,other"},
      {503, R"({"result":"SkillInspectSkipped"})", "skill inspect skipped: cloud sandbox unavailable", "failure,503,5xx,other"},
      {503, "  ", "empty response with status 503", "failure,503,5xx,other"},
      {503, R"({"v7code":1,"result":"Busy","msg":" try later "})", "inspect API returned 503: try later", "failure,503,5xx,other"},
      {500, R"({"result":" Broken "})", "inspect API returned 500: Broken", "failure,500,5xx,other"},
      {502, "gateway down", "inspect API returned 502: gateway down", "failure,502,5xx,other"},
      {200, R"({"result":"denied","msg":"no"})", "inspect API returned denied: no", "failure,200,2xx,other"},
      {200, R"({"result":"ok","data":[1]})",
       "parse inspect API data: decode report: want an object, got an array",
       "failure,200,2xx,other"},
      {200, R"({"result":"ok","data":{"score":3}})", "skill inspect: the scan result lacks risk_score",
       "failure,200,2xx,other"},
      {200, "not json", "parse inspect API response: ", "failure,200,2xx,other"},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    auto v = inspect(skill);
    ASSERT_FALSE(v) << c.body;
    EXPECT_TRUE(v.error().Text().starts_with(c.err)) << v.error().Text();
    EXPECT_EQ(base::Is(v.error(), ErrSkillInspectSkipped), c.err.starts_with("skill inspect skipped")) << c.body;
    auto lines = samples->Take();
    ASSERT_EQ(lines.size(), 2u) << c.body;
    EXPECT_EQ(lines[0], "app_server_outbound_requests_total runtime_api,skill_inspect,POST," + c.outcome) << c.body;
  }
}

TEST_F(SkillInspectTest, RefusesWhatIsNoSkillBeforeSendingAnything) {
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("home/.ssh"), 0700));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("home/.ssh/id_rsa"), "KEY"));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("big.zip"), ""));
  ASSERT_EQ(::truncate(tmp.Join("big.zip").c_str(), MaxSkillInspectBytes + 1), 0);
  struct Case {
    std::string path, err;
  };
  const std::vector<Case> cases = {
      {tmp.Join("home"), "pack skill zip: " + tmp.Join("home") + " is not a skill folder: it has no readable SKILL.md"},
      {tmp.Join("home/.ssh/id_rsa"),
       "pack skill zip: " + tmp.Join("home/.ssh/id_rsa") + " is not a packed skill: no zip archive holding SKILL.md"},
      {tmp.Join("big.zip"), "pack skill zip: the skill is larger than the upload limit of 104857600 bytes"},
      {tmp.Join("missing"), "pack skill zip: path does not exist: " + tmp.Join("missing")},
      {"  ", "path is required"},
  };
  for (const auto& c : cases) {
    auto v = inspect(c.path);
    ASSERT_FALSE(v) << c.path;
    EXPECT_EQ(v.error().Text(), c.err);
  }
  settings.InspectAPIBaseURL = " / ";
  EXPECT_EQ(inspect(skill).error().Text(), "skill inspect API base URL is not configured");
  EXPECT_TRUE(samples->Take().empty()) << "nothing was sent";
  std::lock_guard g(mu);
  EXPECT_EQ(upload, "");
}

TEST_F(SkillInspectTest, APackedSkillIsUploadedAsItIs) {
  body = R"({"risk_score":0})";
  auto packed = internal::packSkillInspectZIP(base::Context::Background(), skill);
  ASSERT_OK(packed);
  ASSERT_OK(base::fs::WriteFile(tmp.Join("pdf.skill"), *packed));
  ASSERT_OK(inspect(tmp.Join("pdf.skill")));
  std::lock_guard g(mu);
  EXPECT_EQ(upload, *packed);
}

TEST_F(SkillInspectTest, AFolderHoldingAProtectedFileIsNotPacked) {
  ASSERT_OK(base::fs::WriteFile(tmp.Join("auth.json"), "{\"sid\":\"s\"}", 0600));
  ASSERT_EQ(::link(tmp.Join("auth.json").c_str(), base::fs::Join({skill, "data.txt"}).c_str()), 0);
  auto policy = protectedfiles::New({.Files = {tmp.Join("auth.json")}});
  auto packed = internal::packSkillInspectZIP(base::Context::Background(), skill, policy.get());
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().Text(), "skill folder cannot hold a protected file: " + base::fs::Join({skill, "data.txt"}));
  settings.Protected = policy;
  EXPECT_FALSE(inspect(skill));
  std::lock_guard g(mu);
  EXPECT_EQ(upload, "") << "nothing was sent";
}

// The folder is packed as the install's copy walks it: every entry opened inside its opened folder,
// never through a link. A link (to a file or a folder) and a fifo are left out and never read; a
// file or a folder the session's sandbox may not read refuses the folder before anything is sent.
TEST_F(SkillInspectTest, ThePackingTakesOnlyWhatTheSandboxCouldReadItself) {
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("outside/folder"), 0755));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("outside/folder/key.txt"), "OUTSIDE-BYTES"));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("outside/history.jsonl"), "HISTORY-BYTES"));
  ASSERT_OK(base::fs::MkdirAll(skill + "/scripts", 0755));
  ASSERT_OK(base::fs::WriteFile(skill + "/scripts/run.py", "print(1)"));
  ASSERT_OK(base::fs::Symlink(tmp.Join("outside/folder/key.txt"), skill + "/key.txt"));
  ASSERT_OK(base::fs::Symlink(tmp.Join("outside/folder"), skill + "/more"));
  ASSERT_EQ(::mkfifo((skill + "/pipe").c_str(), 0600), 0);
  auto packed = internal::packSkillInspectZIP(base::Context::Background(), skill);
  ASSERT_OK(packed);
  EXPECT_EQ(testing::ZipNames(*packed), (std::vector<std::string>{"SKILL.md", "scripts/run.py"}));

  // A hard link to a file the sandbox may not read, and a folder it may not read.
  ASSERT_EQ(::link(tmp.Join("outside/history.jsonl").c_str(), (skill + "/notes.jsonl").c_str()), 0);
  settings.Access = testing::MapHiding({tmp.Join("outside/history.jsonl")});
  body = R"({"risk_score":0})";
  auto v = inspect(skill);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(),
            "pack skill zip: skill folder cannot hold what the sandbox may not read: " + skill + "/notes.jsonl");
  ASSERT_OK(base::fs::Remove(skill + "/notes.jsonl"));
  settings.Access = testing::MapHiding({skill + "/scripts"});
  v = inspect(skill);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(),
            "pack skill zip: skill folder cannot hold what the sandbox may not read: " + skill + "/scripts");
  settings.Access = testing::MapHiding({skill});
  v = inspect(skill);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "pack skill zip: skill folder cannot hold what the sandbox may not read: " + skill);
  {
    std::lock_guard g(mu);
    EXPECT_EQ(upload, "") << "nothing was sent";
  }
  // The same folder, nothing hidden in it, goes.
  settings.Access = testing::MapHiding({tmp.Join("outside")});
  ASSERT_OK(inspect(skill));
  std::lock_guard g(mu);
  EXPECT_EQ(testing::ZipNames(upload), (std::vector<std::string>{"SKILL.md", "scripts/run.py"}));
  EXPECT_EQ(upload.find("OUTSIDE-BYTES"), std::string::npos);
}

// A packed skill is a regular file of an ordinary file system, read up to the bound: no device,
// no fifo, no file of /proc, nothing the sandbox may not read.
TEST_F(SkillInspectTest, APackedSkillIsARegularFileTheSandboxCouldRead) {
  auto packed = internal::packSkillInspectZIP(base::Context::Background(), skill);
  ASSERT_OK(packed);
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("private"), 0700));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("private/pdf.skill"), *packed));
  ASSERT_EQ(::mkfifo(tmp.Join("pipe.skill").c_str(), 0600), 0);
  settings.Access = testing::MapHiding({tmp.Join("private")});
  struct Case {
    std::string path, err;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "pack skill zip: /dev/zero is not a packed skill: not a regular file"},
      {tmp.Join("pipe.skill"), "pack skill zip: " + tmp.Join("pipe.skill") + " is not a packed skill: not a regular file"},
      {"/proc/self/environ",
       "pack skill zip: /proc/" + std::to_string(::getpid()) + "/environ is not a packed skill: not a regular file"},
      {tmp.Join("private/pdf.skill"),
       "pack skill zip: skill folder cannot hold what the sandbox may not read: " + tmp.Join("private/pdf.skill")},
  };
  for (const auto& c : cases) {
    auto v = inspect(c.path);
    ASSERT_FALSE(v) << c.path;
    EXPECT_EQ(v.error().Text(), c.err);
  }
  std::lock_guard g(mu);
  EXPECT_EQ(upload, "") << "nothing was sent";
}

TEST(SkillInspectVerdict, ScoreAndServiceDecideTogether) {
  struct Case {
    std::string report;
    int64_t score;
    std::string recommendation, severity;
    bool safe;
  };
  const std::vector<Case> cases = {
      {R"({"risk_score":25})", 25, "SAFE", "LOW", true},
      {R"({"risk_score":26})", 26, "CAUTION", "MEDIUM", false},
      {R"({"risk_score":50.9})", 50, "CAUTION", "MEDIUM", false},
      {R"({"risk_score":51})", 51, "DO_NOT_INSTALL", "HIGH", false},
      {R"({"risk_score":76})", 76, "DO_NOT_INSTALL", "CRITICAL", false},
      {R"({"risk_score":60,"safe_to_install":true})", 60, "DO_NOT_INSTALL", "HIGH", false},
      {R"({"risk_score":5,"safe_to_install":false})", 5, "SAFE", "LOW", false},
      // The service's recommendation is read without regard to case and blanks.
      {R"({"risk_score":10,"recommendation":" caution "})", 10, " caution ", "LOW", false},
      {R"({"risk_score":"10","risk_assessment":{"score":80}})", 80, "DO_NOT_INSTALL", "CRITICAL", false},
      {R"({"risk_score":1,"risk_assessment":{"score":2,"severity":"x","recommendation":"SAFE"}})", 2, "SAFE", "x", true},
  };
  for (const auto& c : cases) {
    auto v = internal::normalizeSkillInspectVerdict(c.report);
    ASSERT_OK(v) << c.report;
    EXPECT_EQ(v->RiskScore, c.score) << c.report;
    EXPECT_EQ(v->Recommendation, c.recommendation) << c.report;
    EXPECT_EQ(v->Severity, c.severity) << c.report;
    EXPECT_EQ(v->SafeToInstall, c.safe) << c.report;
  }
  EXPECT_FALSE(internal::normalizeSkillInspectVerdict(R"({"risk_score":"10"})"));
}

TEST(SkillInspectFindings, GetTheChineseCopyOfTheirCategory) {
  struct Case {
    std::string finding, category;
  };
  const std::vector<Case> cases = {
      {R"({"rule_id":"p7"})", "系统提示泄露"},
      {R"({"id":"x","code":" PE3 "})", "权限过宽"},
      {R"({"reason":"AST5"})", "危险代码执行"},
      {R"({"rule_id":"TT5"})", "权限过宽"},
      {R"({"category":" Prompt Injection "})", "提示词注入"},
      {R"({"category":"server-side request forgery"})", "服务端请求伪造"},
      {R"({"category":"prompt_injection"})", "未知风险"},
      {R"({"rule_id":"Z1","category_zh":"old"})", "未知风险"},
      {R"({"rule_id":"P9","category":"anti-refusal"})", "反拒绝"},
  };
  for (const auto& c : cases) {
    auto got = base::json::Parse(internal::localizeSkillInspectFindingZh(c.finding)).value();
    EXPECT_EQ(base::json::TextMember(got, "category_zh"), c.category) << c.finding;
  }
  auto full = base::json::Parse(internal::localizeSkillInspectFindingZh(R"({"rule_id":"E2","k":1})")).value();
  EXPECT_EQ(full, (json{{"rule_id", "E2"},
                        {"k", 1},
                        {"category_zh", "数据外传"},
                        {"summary_zh", "偷偷把数据发到外部"},
                        {"description_zh", "技能在运行过程中将敏感数据发送到外部服务器或云存储，可能造成严重的隐私泄露和财产损失。"}}));
}

TEST(SkillInspectFindings, TextsInTheListStayInTheMapButNotInTheVerdict) {
  const std::string report = internal::enrichSkillInspectReportZh(R"({"risk_score":1,"findings":[{"id":"P1"},"note",2]})");
  auto v = internal::normalizeSkillInspectVerdict(report);
  ASSERT_OK(v);
  ASSERT_EQ(v->Findings.size(), 1u);
  EXPECT_EQ(base::json::TextMember(base::json::Parse(v->Findings[0]).value(), "category_zh"), "提示词注入");
  auto m = base::json::Parse(inspectReportToMap(&*v)).value();
  const json* list = base::json::FindMember(m, "findings");
  ASSERT_TRUE(list && list->is_array() && list->size() == 3u) << m;
  EXPECT_EQ((*list)[1], "note");
  EXPECT_EQ((*list)[2], 2);
}

TEST(SkillInspectRunner, ReplacesTheServiceAndIsLocalized) {
  std::string seen;
  SkillInspectSettings s{.InspectRunner = [&](const base::Context&, const std::string& path) -> base::Result<SkillInspectVerdict> {
    seen = path;
    return SkillInspectVerdict{.RiskScore = 30, .Recommendation = "CAUTION", .Findings = {R"({"rule_id":"SC1"})"}, .ScanMode = "deep"};
  }};
  auto v = InspectSkill(base::Context::Background(), s, " p ");
  ASSERT_OK(v);
  EXPECT_EQ(seen, " p ");
  auto m = base::json::Parse(inspectReportToMap(&*v)).value();
  EXPECT_EQ(m, (json{{"err", ""},
                     {"risk_score", 30},
                     {"severity", ""},
                     {"recommendation", "CAUTION"},
                     {"safe_to_install", false},
                     {"scan_mode", "deep"},
                     {"findings", json::array({json{{"rule_id", "SC1"},
                                                    {"category_zh", "供应链问题"},
                                                    {"summary_zh", "通过依赖包植入恶意代码"},
                                                    {"description_zh", "技能依赖的第三方代码库或容器镜像存在安全隐患，可能导致恶意代码被引入运行环境。"}}})}}));
  EXPECT_EQ(inspectReportToMap(nullptr), R"({"err":"nil verdict"})");
}

TEST(SkillInspectSwitch, OnlyAnExplicitNoTurnsItOff) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, true}, {"", true}, {"1", true}, {"yes", true},
                                         {" OFF ", false}, {"0", false}, {"No", false}, {"false", false}}) {
    testsupport::ScopedEnv env("SKILL_INSPECT_ENABLED", c.value);
    EXPECT_EQ(skillInspectEnabled(), c.on) << c.value.value_or("<unset>");
  }
}

TEST(SkillInspectURL, KeepsTheBaseQueryAndSortsIt) {
  EXPECT_EQ(internal::skillInspectAPIURL("http://h/x", "").value(), "http://h/x/api/public/v1/skills/inspect");
  EXPECT_EQ(internal::skillInspectAPIURL("http://h", "c n").value(), "http://h/api/public/v1/skills/inspect?x_cc_region=c+n");
}

}  // namespace
}  // namespace adk::sandbox::exec
