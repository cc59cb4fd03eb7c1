#include "helpers/permission-probe/probe.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"
#include "testsupport/wait.h"

namespace helpers::permission_probe {
namespace {

using namespace std::chrono_literals;

// FakePermissions answers from its fields; its run loop moves the fake clock.
class FakePermissions final : public Permissions {
 public:
  enum class Open { Launches, LaunchesNothingRuns, Fails, Never };

  explicit FakePermissions(base::FakeClock& clock) : clock_(clock) {}

  std::map<EntityType, int64_t> status;
  std::map<EntityType, int64_t> statusAfterRequest;  // what the user's answer leaves
  bool atLeast14 = true;
  bool answersRequests = true;
  bool notesRunning = false;
  std::optional<std::string> notesURL;
  Open open = Open::Launches;
  std::optional<int32_t> automation = kAutomationGranted;

  std::vector<bool> requestsFull;
  std::vector<bool> automationAsks;  // the askUser of each check
  std::vector<base::Duration> steps;
  std::function<void()> pendingRequest;

  int64_t AuthorizationStatus(EntityType type) override { return status[type]; }
  bool IsAtLeastMacOS14() override { return atLeast14; }
  void RequestAccess(EntityType type, bool fullAccess, std::function<void()> done) override {
    requestsFull.push_back(fullAccess);
    if (statusAfterRequest.contains(type)) status[type] = statusAfterRequest[type];
    if (answersRequests) {
      done();
    } else {
      pendingRequest = std::move(done);
    }
  }
  bool IsRunning(std::string_view bundleId) override { return bundleId == kNotesBundleId && notesRunning; }
  std::optional<std::string> ApplicationURL(std::string_view) override { return notesURL; }
  void OpenInBackground(const std::string&, std::function<void(bool)> done) override {
    switch (open) {
      case Open::Launches:
        notesRunning = true;
        done(true);
        return;
      case Open::LaunchesNothingRuns:
        done(true);
        return;
      case Open::Fails:
        done(false);
        return;
      case Open::Never:
        return;
    }
  }
  void RunLoopStep(base::Duration most) override {
    steps.push_back(most);
    clock_.Advance(most);
  }
  std::optional<int32_t> DeterminePermissionToAutomate(std::string_view, bool askUser) override {
    automationAsks.push_back(askUser);
    return automation;
  }

 private:
  base::FakeClock& clock_;
};

Outcome runProbe(FakePermissions& system, base::FakeClock& clock, std::vector<std::string> args) {
  return RunProgram(args, system, clock);
}

TEST(PermissionStates, TextsReadBackToTheirStateAndNothingElseDoes) {
  const std::vector<std::string> texts{"unknown", "not-determined", "granted",     "limited",
                                       "denied",  "restricted",     "unavailable", "target-not-running"};
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto state = static_cast<PermissionState>(i);
    EXPECT_EQ(StateText(state), texts[i]);
    EXPECT_EQ(StateFromText(texts[i]), state);
  }
  for (std::string_view other : {"Granted", "", "not_determined", "granted "}) {
    EXPECT_EQ(StateFromText(other), std::nullopt) << other;
  }
  EXPECT_EQ(writeResult(PermissionState::TargetNotRunning), "{\"state\":\"target-not-running\"}\n");
}

TEST(PermissionStates, StatusNumbersBeforeAndFromMacOS14) {
  using S = PermissionState;
  const struct {
    int64_t status;
    S calendarBefore, calendarFrom14, reminders;
  } cases[] = {
      {0, S::NotDetermined, S::NotDetermined, S::NotDetermined},
      {1, S::Restricted, S::Restricted, S::Restricted},
      {2, S::Denied, S::Denied, S::Denied},
      {3, S::Granted, S::Granted, S::Granted},
      {4, S::Unknown, S::Limited, S::Unknown},  // write only: limited calendars from 14 on
      {5, S::Unknown, S::Unknown, S::Unknown},
      {-1, S::Unknown, S::Unknown, S::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalendarStateOf(c.status, false), c.calendarBefore) << c.status;
    EXPECT_EQ(CalendarStateOf(c.status, true), c.calendarFrom14) << c.status;
    EXPECT_EQ(RemindersStateOf(c.status), c.reminders) << c.status;
  }
}

TEST(PermissionStates, AutomationResults) {
  using S = PermissionState;
  const std::pair<int32_t, S> cases[] = {
      {0, S::Granted},  {-1744, S::NotDetermined}, {-1743, S::Denied}, {-600, S::TargetNotRunning},
      {-1, S::Unknown}, {-1745, S::Unknown},       {1, S::Unknown},
  };
  for (const auto& [result, want] : cases) EXPECT_EQ(AutomationStateOf(result), want) << result;
}

TEST(PermissionCommandLine, OnlyACommandAndAKnownIdAreTaken) {
  base::FakeClock clock;
  FakePermissions system(clock);
  const std::vector<std::vector<std::string>> refused{
      {},
      {"status"},
      {"status", "apple_calendar", "extra"},
      {"status", "apple_contacts"},
      {"Status", "apple_calendar"},
      {"check", "apple_notes"},
      {"verify", "apple_calendar"},
      {"verify", "apple_reminders"},
      {"status", "APPLE_NOTES"},
  };
  for (const auto& args : refused) {
    const Outcome got = runProbe(system, clock, args);
    EXPECT_EQ(got.exitCode, 64) << ::testing::PrintToString(args);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "Usage: permission-probe <status|request|verify> <permission-id>\n");
  }
  const std::vector<std::pair<std::vector<std::string>, std::pair<Action, Permission>>> taken{
      {{"status", "apple_calendar"}, {Action::Status, Permission::Calendar}},
      {{"request", "apple_reminders"}, {Action::Request, Permission::Reminders}},
      {{"verify", "apple_notes"}, {Action::Verify, Permission::Notes}},
      {{"request", "apple_notes"}, {Action::Request, Permission::Notes}},
  };
  for (const auto& [args, want] : taken) {
    auto query = ParseCommandLine(args);
    ASSERT_TRUE(query.has_value()) << ::testing::PrintToString(args);
    EXPECT_EQ(query->action, want.first);
    EXPECT_EQ(query->permission, want.second);
  }
}

TEST(PermissionCalendar, StatusAndRequestReadTheSystemAfresh) {
  base::FakeClock clock;
  FakePermissions system(clock);
  system.status[EntityType::Event] = 4;
  EXPECT_EQ(runProbe(system, clock, {"status", "apple_calendar"}).out, "{\"state\":\"limited\"}\n");
  system.atLeast14 = false;
  EXPECT_EQ(runProbe(system, clock, {"status", "apple_calendar"}).out, "{\"state\":\"unknown\"}\n");

  system.status[EntityType::Event] = 0;
  system.statusAfterRequest[EntityType::Event] = 3;
  const Outcome got = runProbe(system, clock, {"request", "apple_calendar"});
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.out, "{\"state\":\"granted\"}\n");
  system.atLeast14 = true;
  system.statusAfterRequest[EntityType::Reminder] = 4;
  EXPECT_EQ(runProbe(system, clock, {"request", "apple_reminders"}).out, "{\"state\":\"unknown\"}\n");
  // Full access is what is asked for where the system tells it apart.
  EXPECT_EQ(system.requestsFull, (std::vector<bool>{false, true}));
}

TEST(PermissionCalendar, ARequestLeftUnansweredIsUnknownAfter110Seconds) {
  base::FakeClock clock;
  FakePermissions system(clock);
  system.answersRequests = false;
  const base::Signal finished;
  PermissionState got = PermissionState::Granted;
  std::jthread probe([&] {
    got = Answer(system, clock, {.action = Action::Request, .permission = Permission::Calendar});
    finished.Fire();
  });
  ASSERT_TRUE(clock.BlockUntilWaiters(1, testsupport::kWaitBound));
  clock.Advance(kRequestTimeout - 1ms);
  EXPECT_FALSE(finished.Fired());
  clock.Advance(1ms);
  ASSERT_TRUE(finished.WaitFor(testsupport::kWaitBound));
  probe.join();
  EXPECT_EQ(got, PermissionState::Unknown);
  // The user's late answer finds nothing freed.
  ASSERT_TRUE(system.pendingRequest);
  system.pendingRequest();
}

TEST(PermissionNotes, StatusNeverStartsNotes) {
  base::FakeClock clock;
  FakePermissions system(clock);
  system.notesURL = "/Applications/Notes.app";
  EXPECT_EQ(runProbe(system, clock, {"status", "apple_notes"}).out, "{\"state\":\"target-not-running\"}\n");
  EXPECT_FALSE(system.notesRunning);
  EXPECT_TRUE(system.automationAsks.empty());

  system.notesRunning = true;
  system.automation = kAutomationConsentRequired;
  EXPECT_EQ(runProbe(system, clock, {"status", "apple_notes"}).out, "{\"state\":\"not-determined\"}\n");
  system.automation = std::nullopt;  // the target could not be described
  EXPECT_EQ(runProbe(system, clock, {"status", "apple_notes"}).out, "{\"state\":\"unknown\"}\n");
  EXPECT_EQ(system.automationAsks, (std::vector<bool>{false, false}));
}

TEST(PermissionNotes, RequestAndVerifyStartNotesFirst) {
  using S = PermissionState;
  using O = FakePermissions::Open;
  const struct {
    const char* name;
    Action action;
    std::optional<std::string> url;
    O open;
    std::optional<int32_t> automation;
    S want;
    std::vector<bool> asks;
  } cases[] = {
      {"request, started",
       Action::Request,
       "/Notes.app",
       O::Launches,
       kAutomationGranted,
       S::Granted,
       {true}},
      {"verify, started",
       Action::Verify,
       "/Notes.app",
       O::Launches,
       kAutomationNotPermitted,
       S::Denied,
       {false}},
      {"not installed", Action::Verify, std::nullopt, O::Launches, kAutomationGranted, S::Unavailable, {}},
      {"open fails", Action::Request, "/Notes.app", O::Fails, kAutomationGranted, S::Unavailable, {}},
      {"opened, no process",
       Action::Verify,
       "/Notes.app",
       O::LaunchesNothingRuns,
       kAutomationGranted,
       S::Unavailable,
       {}},
      {"verify, gone again",
       Action::Verify,
       "/Notes.app",
       O::Launches,
       kProcessNotFound,
       S::Unknown,
       {false}},
      {"request, gone again",
       Action::Request,
       "/Notes.app",
       O::Launches,
       kProcessNotFound,
       S::TargetNotRunning,
       {true}},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    FakePermissions system(clock);
    system.notesURL = c.url;
    system.open = c.open;
    system.automation = c.automation;
    EXPECT_EQ(Answer(system, clock, {.action = c.action, .permission = Permission::Notes}), c.want) << c.name;
    EXPECT_EQ(system.automationAsks, c.asks) << c.name;
  }
}

TEST(PermissionNotes, AStartThatNeverCompletesGivesUpAfterTenSecondsInShortSteps) {
  base::FakeClock clock;
  FakePermissions system(clock);
  system.notesURL = "/Notes.app";
  system.open = FakePermissions::Open::Never;
  const base::Time start = clock.Now();
  EXPECT_EQ(Answer(system, clock, {.action = Action::Verify, .permission = Permission::Notes}),
            PermissionState::Unavailable);
  EXPECT_EQ(clock.Now() - start, kStartTimeout);
  ASSERT_FALSE(system.steps.empty());
  for (auto step : system.steps) EXPECT_LE(step, kRunLoopStep);
  EXPECT_TRUE(system.automationAsks.empty());
}

}  // namespace
}  // namespace helpers::permission_probe
