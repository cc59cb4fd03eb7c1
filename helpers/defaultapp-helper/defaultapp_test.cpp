#include "helpers/defaultapp-helper/defaultapp.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"

namespace helpers::defaultapp_helper {
namespace {

using namespace std::chrono_literals;

// FakeWorkspace answers from tables; its run loop moves the fake clock, which is its uptime too.
class FakeWorkspace final : public Workspace {
 public:
  enum class SetAnswer { Succeed, Fail, Never };

  explicit FakeWorkspace(base::FakeClock& clock) : clock_(clock) {}

  std::optional<std::vector<ApplicationRef>> listing = std::vector<ApplicationRef>{};
  std::map<std::string, std::string> names;         // application path -> display name
  std::map<std::string, std::string> icons;         // application path -> Base64 PNG
  std::map<std::string, std::string> types;         // extension -> content type
  std::map<std::string, std::string> defaults;      // content type -> bundle id
  std::map<std::string, ApplicationRef> installed;  // bundle id -> application
  SetAnswer answer = SetAnswer::Succeed;
  SystemError failure;
  base::Duration setTakes = 0ns;  // how long a set the system answers takes

  std::vector<std::string> iconsAsked;
  std::vector<std::string> setCalls;  // "bundle id > content type"
  std::vector<base::Duration> steps;
  std::vector<std::function<void(std::optional<SystemError>)>> unanswered;

  std::optional<std::vector<ApplicationRef>> ApplicationsToOpen(const std::string&) override {
    return listing;
  }
  std::string DisplayName(const std::string& appPath) override { return names[appPath]; }
  std::optional<std::string> PngBase64Icon(const std::string& appPath) override {
    iconsAsked.push_back(appPath);
    auto it = icons.find(appPath);
    if (it == icons.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> ContentType(std::string_view extension) override {
    auto it = types.find(std::string(extension));
    if (it == types.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> DefaultHandler(const std::string& contentType) override {
    auto it = defaults.find(contentType);
    if (it == defaults.end()) return std::nullopt;
    return it->second;
  }
  std::optional<ApplicationRef> ApplicationFor(const std::string& bundleId) override {
    auto it = installed.find(bundleId);
    if (it == installed.end()) return std::nullopt;
    return it->second;
  }
  void SetDefaultApplication(const ApplicationRef& app, const std::string& contentType,
                             std::function<void(std::optional<SystemError>)> done) override {
    setCalls.push_back(app.bundleId + " > " + contentType);
    switch (answer) {
      case SetAnswer::Succeed:
        clock_.Advance(setTakes);
        defaults[contentType] = app.bundleId;
        done(std::nullopt);
        return;
      case SetAnswer::Fail:
        clock_.Advance(setTakes);
        done(failure);
        return;
      case SetAnswer::Never:
        unanswered.push_back(std::move(done));
        return;
    }
  }
  void RunLoopStep(base::Duration most) override {
    steps.push_back(most);
    clock_.Advance(most);
  }
  base::Duration Uptime() override { return clock_.Now().time_since_epoch(); }

 private:
  base::FakeClock& clock_;
};

std::string describeCommand(const Command& c) {
  if (const auto* u = std::get_if<UsageError>(&c)) return "usage " + std::string(u->text);
  if (const auto* l = std::get_if<ListApplications>(&c)) return "list " + l->path;
  const auto& h = std::get<DefaultHandlers>(c);
  std::string out = h.mode == Mode::Get ? "get" : "set " + h.bundleId + " ->";
  for (const auto& e : h.extensions) out += " [" + e + "]";
  return out;
}

TEST(DefaultappCommandLine, ChoosesTheFormByTheArguments) {
  const std::string fileUsage = "usage " + std::string(kFileUsage);
  const std::string handlersUsage = "usage " + std::string(kDefaultHandlersUsage);
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, fileUsage},
      {{"notes.txt"}, "list notes.txt"},
      {{"notes.txt", "ignored", "too"}, "list notes.txt"},
      {{"default-handlers"}, "list default-handlers"},
      {{"default-handlers", "get"}, "list default-handlers"},
      {{"default-handlers", "set"}, "list default-handlers"},
      {{"Default-Handlers", "get", "pdf"}, "list Default-Handlers"},
      {{"default-handlers", "get", "pdf"}, "get [pdf]"},
      {{"default-handlers", "get", "TXT", " md "}, "get [TXT] [ md ]"},
      {{"default-handlers", "set", "app.desktop", "pdf", "txt"}, "set app.desktop -> [pdf] [txt]"},
      {{"default-handlers", "set", "app.desktop"}, handlersUsage},
      {{"default-handlers", "nope", "x"}, handlersUsage},
      {{"default-handlers", "GET", "pdf"}, handlersUsage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeCommand(ParseCommandLine(c.args)), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(DefaultappCommandLine, UsageErrorsPrintOnlyTheirTextAndEndWithOne) {
  base::FakeClock clock;
  FakeWorkspace ws(clock);
  const std::vector<std::string> none;
  const Outcome bare = RunProgram(none, ws, clock);
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, "Usage: defaultapp-helper <file-path>\n");

  const std::vector<std::string> setWithoutExtension{"default-handlers", "set", "app.desktop"};
  const Outcome set = RunProgram(setWithoutExtension, ws, clock);
  EXPECT_EQ(set.exitCode, 1);
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err,
            "Usage: defaultapp-helper default-handlers <get extension... | set bundle-id extension...>\n");
  EXPECT_TRUE(ws.setCalls.empty());
}

TEST(DefaultappListing, KeepsTheFirstCopyOfEachIdAndStopsAtEight) {
  base::FakeClock clock;
  FakeWorkspace ws(clock);
  ws.listing = std::vector<ApplicationRef>{
      {"/apps/Viewer.app", "com.example.viewer"},
      {"/other/Viewer.app", "com.example.viewer"},  // a second copy: left out
      {"/apps/NoId.app", ""},                       // no identifier: left out
  };
  for (int i = 0; i < 20; ++i) {
    ws.listing->push_back(
        {"/apps/Tool" + std::to_string(i) + ".app", "com.example.tool" + std::to_string(i)});
  }
  ws.names["/apps/Viewer.app"] = "Viewer.app Pro.app";
  ws.names["/apps/Tool0.app"] = "Tool 0";
  ws.icons["/apps/Viewer.app"] = "iVBORw0KGgo=";

  const std::vector<std::string> args{"report.pdf"};
  const Outcome got = RunProgram(args, ws, clock);
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.err, "");
  ASSERT_TRUE(got.out.starts_with(
      R"([{"bundleId":"com.example.viewer","appPath":"/apps/Viewer.app","displayName":"Viewer Pro","iconBase64":"iVBORw0KGgo="},)"
      R"({"bundleId":"com.example.tool0","appPath":"/apps/Tool0.app","displayName":"Tool 0"},)"))
      << got.out;
  EXPECT_TRUE(
      got.out.ends_with(R"("bundleId":"com.example.tool6","appPath":"/apps/Tool6.app","displayName":""}])"
                        "\n"))
      << got.out;
  // Icons are drawn only for the eight listed.
  EXPECT_EQ(ws.iconsAsked.size(), 8u);
  EXPECT_EQ(ApplicationsForFile(ws, "report.pdf").size(), kMaxApplications);
}

TEST(DefaultappListing, NoListingOrNoApplicationsPrintAnEmptyArray) {
  base::FakeClock clock;
  FakeWorkspace ws(clock);
  const std::vector<std::string> args{"/nowhere/file.txt"};
  EXPECT_EQ(RunProgram(args, ws, clock).out, "[]\n");
  ws.listing.reset();
  const Outcome got = RunProgram(args, ws, clock);
  EXPECT_EQ(got.out, "[]\n");
  EXPECT_EQ(got.exitCode, 0);
}

// handlersFixture knows three extensions; only text has a default application.
void handlersFixture(FakeWorkspace& ws) {
  ws.types = {{"txt", "public.plain-text"}, {"pdf", "com.adobe.pdf"}, {"md", "net.daringfireball.markdown"}};
  ws.defaults = {{"public.plain-text", "com.example.editor"}};
  ws.installed = {{"com.example.viewer", {"/apps/Viewer.app", "com.example.viewer"}}};
}

TEST(DefaultappHandlers, GetNormalisesAndLeavesOutWhatHasNoType) {
  base::FakeClock clock;
  FakeWorkspace ws(clock);
  handlersFixture(ws);
  const std::vector<std::string> args{
      "default-handlers", "get", "TXT", ".Pdf", " md ", "a.b", "...", "", "zzz", "t x"};
  const Outcome got = RunProgram(args, ws, clock);
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.out,
            R"([{"extensionName":".txt","handlerId":"com.example.editor","contentType":"public.plain-text"},)"
            R"({"extensionName":".pdf","contentType":"com.adobe.pdf"},)"
            R"({"extensionName":".md","contentType":"net.daringfireball.markdown"}])"
            "\n");
  EXPECT_TRUE(ws.setCalls.empty());

  const std::vector<std::string> dots{"default-handlers", "get", ".", "..", "...."};
  EXPECT_EQ(RunProgram(dots, ws, clock).out, "[]\n");
}

TEST(DefaultappHandlers, SetReportsEachExtensionWithTheHandlerReadAfterwards) {
  base::FakeClock clock;
  FakeWorkspace ws(clock);
  handlersFixture(ws);
  ws.setTakes = 1234ms + 900us;  // truncated to whole milliseconds
  const DefaultHandlers command{
      .mode = Mode::Set, .bundleId = "com.example.viewer", .extensions = {"pdf", "TXT"}};
  EXPECT_EQ(writeDefaultHandlerResults(ws, clock, command),
            R"([{"extensionName":".pdf","handlerId":"com.example.viewer","setStatus":0,)"
            R"("applicationPath":"/apps/Viewer.app","contentType":"com.adobe.pdf","elapsedMs":1234},)"
            R"({"extensionName":".txt","handlerId":"com.example.viewer","setStatus":0,)"
            R"("applicationPath":"/apps/Viewer.app","contentType":"public.plain-text","elapsedMs":1234}])"
            "\n");
  EXPECT_EQ(ws.setCalls, (std::vector<std::string>{"com.example.viewer > com.adobe.pdf",
                                                   "com.example.viewer > public.plain-text"}));
}

TEST(DefaultappHandlers, AnUnknownBundleIdFailsEveryExtensionWithoutASetCall) {
  base::FakeClock clock;
  FakeWorkspace ws(clock);
  handlersFixture(ws);
  const DefaultHandlers command{
      .mode = Mode::Set, .bundleId = "com.example.gone", .extensions = {"txt", "pdf"}};
  EXPECT_EQ(
      writeDefaultHandlerResults(ws, clock, command),
      R"([{"extensionName":".txt","handlerId":"com.example.editor","setStatus":-10814,)"
      R"("contentType":"public.plain-text","errorDomain":"NSOSStatusErrorDomain",)"
      R"("errorMessage":"Application not found for bundle identifier: com.example.gone","elapsedMs":0},)"
      R"({"extensionName":".pdf","setStatus":-10814,"contentType":"com.adobe.pdf",)"
      R"("errorDomain":"NSOSStatusErrorDomain",)"
      R"("errorMessage":"Application not found for bundle identifier: com.example.gone","elapsedMs":0}])"
      "\n");
  EXPECT_TRUE(ws.setCalls.empty());
}

TEST(DefaultappHandlers, ASystemErrorBecomesTheStatusWithItsChain) {
  base::FakeClock clock;
  FakeWorkspace ws(clock);
  handlersFixture(ws);
  ws.answer = FakeWorkspace::SetAnswer::Fail;
  auto root = std::make_shared<SystemError>(
      SystemError{.domain = "NSPOSIXErrorDomain", .code = 13, .description = "Permission denied"});
  ws.failure = SystemError{.domain = "NSCocoaErrorDomain",
                           .code = 256,
                           .description = "The operation couldn't be completed.",
                           .failureReason = "The file is locked.",
                           .underlying = root};
  const DefaultHandlers command{.mode = Mode::Set, .bundleId = "com.example.viewer", .extensions = {"pdf"}};
  EXPECT_EQ(writeDefaultHandlerResults(ws, clock, command),
            R"([{"extensionName":".pdf","setStatus":256,"applicationPath":"/apps/Viewer.app",)"
            R"("contentType":"com.adobe.pdf","errorDomain":"NSCocoaErrorDomain",)"
            R"("errorMessage":"The operation couldn't be completed.","errorDetails":[)"
            R"({"domain":"NSCocoaErrorDomain","code":256,"message":"The operation couldn't be completed.",)"
            R"("failureReason":"The file is locked."},)"
            R"({"domain":"NSPOSIXErrorDomain","code":13,"message":"Permission denied"}],"elapsedMs":0}])"
            "\n");
}

TEST(DefaultappHandlers, ASetLeftUnansweredTimesOutAfterSixtySecondsAndTheNextIsTried) {
  base::FakeClock clock;
  FakeWorkspace ws(clock);
  handlersFixture(ws);
  ws.answer = FakeWorkspace::SetAnswer::Never;
  const base::Time start = clock.Now();
  const DefaultHandlers command{
      .mode = Mode::Set, .bundleId = "com.example.viewer", .extensions = {"pdf", "txt"}};
  const std::string got = writeDefaultHandlerResults(ws, clock, command);
  EXPECT_EQ(got,
            R"([{"extensionName":".pdf","setStatus":-1712,"applicationPath":"/apps/Viewer.app",)"
            R"("contentType":"com.adobe.pdf","errorDomain":"NSOSStatusErrorDomain",)"
            R"("errorMessage":"Timed out waiting for default application completion","elapsedMs":60000},)"
            R"({"extensionName":".txt","handlerId":"com.example.editor","setStatus":-1712,)"
            R"("applicationPath":"/apps/Viewer.app","contentType":"public.plain-text",)"
            R"("errorDomain":"NSOSStatusErrorDomain",)"
            R"("errorMessage":"Timed out waiting for default application completion","elapsedMs":60000}])"
            "\n");
  EXPECT_EQ(clock.Now() - start, 2 * kSetTimeout);
  ASSERT_FALSE(ws.steps.empty());
  for (auto step : ws.steps) EXPECT_LE(step, kRunLoopStep);
  // The answers the system gives after the program stopped waiting find nothing freed.
  ASSERT_EQ(ws.unanswered.size(), 2u);
  for (auto& done : ws.unanswered) done(std::nullopt);
}

TEST(DefaultappErrorDetails, TheChainHoldsAtMostThreeErrorsOutermostFirst) {
  EXPECT_FALSE(handlerErrorDetails(nullptr).has_value());
  std::shared_ptr<const SystemError> chain;
  for (int code = 5; code >= 1; --code) {
    chain = std::make_shared<SystemError>(
        SystemError{.domain = "D" + std::to_string(code), .code = code, .underlying = chain});
  }
  auto details = handlerErrorDetails(chain.get());
  ASSERT_TRUE(details.has_value());
  ASSERT_EQ(details->size(), 3u);
  EXPECT_EQ((*details)[0].code, 1);
  EXPECT_EQ((*details)[1].domain, "D2");
  EXPECT_EQ((*details)[2].code, 3);
  const SystemError alone{.domain = "D", .code = -1};
  EXPECT_EQ(handlerErrorDetails(&alone)->size(), 1u);
}

TEST(DefaultappErrorDetails, TextsAreCutByUserPerceivedCharacters) {
  std::string domain, message, reason;
  for (int i = 0; i < 300; ++i) domain += "e\xCC\x81";  // e and a combining acute accent
  for (int i = 0; i < 1100; ++i) message += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // a flag: two scalars
  for (int i = 0; i < 1030; ++i) reason += "x";
  const SystemError e{.domain = domain, .code = 1, .description = message, .failureReason = reason};
  auto details = handlerErrorDetails(&e);
  ASSERT_TRUE(details.has_value());
  const auto& d = details->front();
  EXPECT_EQ(d.domain.size(), 256u * 3);
  EXPECT_TRUE(d.domain.ends_with("e\xCC\x81"));
  EXPECT_EQ(d.message.size(), 1024u * 8);
  EXPECT_EQ(d.failureReason, std::string(1024, 'x'));

  // The set result keeps the domain whole and cuts the message the same way.
  base::FakeClock clock;
  FakeWorkspace ws(clock);
  ws.answer = FakeWorkspace::SetAnswer::Fail;
  ws.failure = e;
  const SetHandlerResult result = setDefaultHandler(ws, clock, {"/apps/V.app", "v"}, "t");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errorDomain, domain);
  EXPECT_EQ(result.errorMessage->size(), 1024u * 8);
}

TEST(DefaultappStatus, CodesBeyondThirtyTwoBitsKeepTheirSignAndNeverReadAsSuccess) {
  const struct {
    int64_t code;
    int32_t want;
  } cases[] = {
      {0, 0},
      {-10814, -10814},
      {2147483647, 2147483647},
      {2147483648, 2147483647},
      {int64_t{1} << 32, 2147483647},  // its low 32 bits are 0
      {-2147483649, -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusOf(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace helpers::defaultapp_helper
