#include "emberframework/log/bridge_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include "emberframework/log/bridge_log_cleaner.h"
#include "emberframework/log/bridge_log_io.h"
#include "emberframework/log/bridge_log_testing.h"
#include "emberframework/log/bridge_log_util.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace bridgelog {
namespace {

using bridgelog::testing::descrambleFile;
using bridgelog::testing::listRunLogFiles;
using bridgelog::testing::parseRunLog;
using bridgelog::testing::readRunLog;
using bridgelog::testing::RunLogRecord;

constexpr int64_t kDayMs = 86400000;
constexpr const char* kHeaderText = "Time, Level, Module, Tid, Func, Data\r\n";

// 10:00:00 UTC of the machine's current day: the tests' clock starts there and moves only when a
// test moves it, so file names and dates are known in advance.
int64_t todayAtTen() {
  const int64_t now = BridgeLogUtil::currentTimeMs();
  return now / kDayMs * kDayMs + 10 * 3600 * 1000;
}

std::string utcStamp(int64_t ms, const char* format) {
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The name a file begun at ms by this process has.
std::string logFileName(const std::string& app, int64_t ms) {
  return app + "_log_" + utcStamp(ms, "%Y%m%d%H%M%S") + "_" + std::to_string(::getpid()) + ".txt";
}

// A file of the given size whose bytes are holes: a large log file without writing it.
void makeSparseFile(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

void setMtime(const std::string& path, int64_t ms) {
  struct timeval times[2] = {{ms / 1000, 0}, {ms / 1000, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

std::string tidText() { return std::to_string(static_cast<uint64_t>(::pthread_self())); }

// A data root of its own (XDG_DATA_HOME), local time in UTC, and a writer whose clock the test
// moves.
class RunLogTest : public ::testing::Test {
 protected:
  RunLogTest()
      : xdg_("XDG_DATA_HOME", root_.path().c_str()),
        tz_("UTC"),
        now_(todayAtTen()),
        log_([this] { return now_.load(); }) {}
  ~RunLogTest() override { log_.uninit(); }

  std::string folder(const std::string& app = "app") const {
    return testing::runLogFolder(root_.path(), app);
  }
  bool init(const std::string& app = "app") { return log_.init({.applicationName = app}); }
  std::vector<RunLogRecord> records() const { return readRunLog(folder()); }
  std::vector<std::string> datas() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.data);
    return out;
  }

  testsupport::TempDir root_{"run-log-"};
  testsupport::ScopedEnv xdg_;
  testsupport::ScopedTimeZone tz_;
  std::atomic<int64_t> now_;
  BridgeLog log_;
};

// --- text conversions, names, quoting, scrambling -------------------------------------------

TEST(RunLogUtil, ConvertsBetweenUtf32AndUtf8AndRefusesInvalidText) {
  EXPECT_EQ(BridgeLogUtil::narrowFromWide(L"a\u00e9\u4e2d\U0001F600"),
            "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  EXPECT_EQ(BridgeLogUtil::wideFromNarrow("a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"),
            L"a\u00e9\u4e2d\U0001F600");
  std::wstring surrogate = L"x";
  surrogate.push_back(static_cast<wchar_t>(0xD800));
  EXPECT_EQ(BridgeLogUtil::narrowFromWide(surrogate), "");
  EXPECT_EQ(BridgeLogUtil::narrowFromWide(std::wstring(1, static_cast<wchar_t>(0x110000))), "");
  for (const char* bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8"}) {
    EXPECT_EQ(BridgeLogUtil::wideFromNarrow(bad), L"") << ::testing::PrintToString(bad);
  }
}

TEST(RunLogUtil, SanitizeAppNameKeepsSafeNamesAndFallsBackOtherwise) {
  const std::string name64(64, 'n');
  const std::string name65(65, 'n');
  const std::map<std::string, std::string> cases = {
      {"Notes", "Notes"},
      {name64, name64},
      {"COM0", "COM0"},
      {"LPT0", "LPT0"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"my app.v2", "my app.v2"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"", "electronApp"},
      {name65, "electronApp"},
      {"bad\xff", "electronApp"},
      {".", "electronApp"},
      {"..", "electronApp"},
      {"a..b", "electronApp"},
      {"trailing.", "electronApp"},
      {"trailing ", "electronApp"},
      {"CON", "electronApp"},
      {"con", "electronApp"},
      {"Nul.txt", "electronApp"},
      {"prn.tar.gz", "electronApp"},
      {"aux", "electronApp"},
      {"COM1", "electronApp"},
      {"com9", "electronApp"},
      {"LPT5.log", "electronApp"},
      {"a:b", "electronApp"},
      {"a\tb", "electronApp"},
      {"a\x7f", "electronApp"},
      {"a/b", "electronApp"},
      {"a\\b", "electronApp"},
      {"a\"b", "electronApp"},
      {"a*b", "electronApp"},
      {"a?b", "electronApp"},
      {"a<b", "electronApp"},
      {"a>b", "electronApp"},
      {"a|b", "electronApp"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(BridgeLogUtil::sanitizeAppName(in), want) << ::testing::PrintToString(in);
  }
}

TEST(RunLogUtil, CsvFieldsAreQuotedOnlyWhenTheyMustBe) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text; with: marks", "plain text; with: marks"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out = "x";
    BridgeLogUtil::appendCsvField(out, in);
    EXPECT_EQ(out, "x" + want) << ::testing::PrintToString(in);
  }
}

TEST(RunLogUtil, ScramblingDependsOnThePositionAndUndoesItself) {
  ASSERT_EQ(BridgeLogUtil::getXorKeyLen(), 124u);
  const std::string plain(300, 'a');
  std::string whole = plain;
  BridgeLogUtil::encodeXorInPlace(whole.data(), whole.size(), 0);
  EXPECT_NE(whole, plain);
  // The key repeats every 124 bytes and not sooner.
  EXPECT_EQ(whole.substr(0, 124), whole.substr(124, 124));
  EXPECT_NE(whole.substr(0, 62), whole.substr(62, 62));
  // Pieces scrambled at their own offsets make the same bytes as the whole.
  std::string pieces = plain;
  BridgeLogUtil::encodeXorInPlace(pieces.data(), 38, 0);
  BridgeLogUtil::encodeXorInPlace(pieces.data() + 38, 200, 38);
  BridgeLogUtil::encodeXorInPlace(pieces.data() + 238, 62, 238);
  EXPECT_EQ(pieces, whole);
  BridgeLogUtil::encodeXorInPlace(whole.data(), whole.size(), 124 * 5);
  EXPECT_EQ(whole, plain);
}

TEST(RunLogUtil, LocalTimeTextsFollowTheTimeZone) {
  testsupport::ScopedTimeZone tz("CST-8");
  const int64_t ms = 1766889503045;  // 2025-12-28 02:38:23.045 UTC
  EXPECT_EQ(BridgeLogUtil::formatLocalTimeMs(ms), "2025/12/28 10:38:23.045");
  EXPECT_EQ(BridgeLogUtil::localDateOfMs(ms), 20251228);
  EXPECT_EQ(BridgeLogUtil::localDateOfMs(ms + 14 * 3600 * 1000), 20251229);
  LocalDateTime lt;
  ASSERT_TRUE(BridgeLogUtil::toLocalTime(ms / 1000, lt));
  EXPECT_EQ(lt.year, 2025);
  EXPECT_EQ(lt.month, 12);
  EXPECT_EQ(lt.day, 28);
  EXPECT_EQ(lt.hour, 10);
  EXPECT_EQ(lt.minute, 38);
  EXPECT_EQ(lt.second, 23);
}

TEST(RunLogUtil, MkdirRecursiveMakesPrivateFoldersAndRefusesUnsafePaths) {
  testsupport::TempDir dir("run-log-mkdir-");
  const std::string deep = dir.path() + "/a//./b/c";
  ASSERT_TRUE(BridgeLogUtil::mkdirRecursive(deep));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(BridgeLogUtil::mkdirRecursive(deep)) << "existing folders are fine";

  makeSparseFile(dir.path() + "/file", 1);
  EXPECT_FALSE(BridgeLogUtil::mkdirRecursive(dir.path() + "/file/sub"));
  EXPECT_FALSE(BridgeLogUtil::mkdirRecursive(dir.path() + "/a/../escape"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/escape"));
  EXPECT_FALSE(BridgeLogUtil::mkdirRecursive("relative/path"));
  EXPECT_FALSE(BridgeLogUtil::mkdirRecursive(""));
}

// --- names, clean-up, day totals ------------------------------------------------------------

TEST(RunLogCleaner, TellsNewAndOldLogNamesFromOthers) {
  struct Case {
    const char* name;
    bool isNew;
    bool isOld;
  };
  const Case cases[] = {
      {"app_log_20261228101500_4242.txt", true, false},
      {"my_log_app_log_20261228101500_1.txt", true, false},  // the last marker counts
      {"app_log_20261228101500.txt", false, true},
      {"app_log_19991228101500.txt", false, false},  // an old name begins with 20
      {"app_log_2026122810150_4242.txt", false, false},
      {"app_log_20261228101500_.txt", false, false},
      {"app_log_20261228101500_42a.txt", false, false},
      {"app_log_2026122810150x_1.txt", false, false},
      {"_log_20261228101500_1.txt", false, false},  // nothing before the marker
      {"app_log_20261228101500_1.log", false, false},
      {"app_20261228101500_1.txt", false, false},
      {".txt", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BridgeLogCleaner::isNewLogName(c.name), c.isNew) << c.name;
    EXPECT_EQ(BridgeLogCleaner::isOldLogName(c.name), c.isOld) << c.name;
  }
}

TEST(RunLogCleaner, RunOnceDeletesOnlyLogFilesOlderThanTheLimit) {
  testsupport::TempDir dir("run-log-clean-");
  const int64_t now = 1766889503000;
  const int64_t maxAge = 7 * kDayMs;
  struct Case {
    std::string name;
    int64_t ageMs;
    bool gone;
  };
  const std::vector<Case> cases = {
      {"app_log_20251220101500_1.txt", maxAge + 1000, true},
      {"app_log_20251220101500.txt", maxAge + 1000, true},
      {"other_log_20251220101500_7.txt", maxAge + 1000, true},  // any application prefix
      {"app_log_20251221101500_1.txt", maxAge, false},          // exactly the limit stays
      {"app_log_20251227101500_1.txt", kDayMs, false},
      {".app_log_20251220101500_1.txt", maxAge + 1000, false},
      {"_log_20251220101500_1.txt", maxAge + 1000, false},
      {"app_log_20251220101500_1.txt.bak", maxAge + 1000, false},
      {"app_log_2025122010150_1.txt", maxAge + 1000, false},
      {"notes.txt", maxAge + 1000, false},
  };
  for (const Case& c : cases) {
    makeSparseFile(dir.Join(c.name), 10);
    setMtime(dir.Join(c.name), now - c.ageMs);
  }
  // A folder with a log file's name is not a file to delete.
  ASSERT_TRUE(std::filesystem::create_directory(dir.Join("app_log_20251219101500_1.txt")));
  setMtime(dir.Join("app_log_20251219101500_1.txt"), now - maxAge - 1000);

  BridgeLogCleaner::runOnce(BridgeLogUtil::wideFromNarrow(dir.path()), maxAge, now);
  for (const Case& c : cases) {
    EXPECT_EQ(!std::filesystem::exists(dir.Join(c.name)), c.gone) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("app_log_20251219101500_1.txt")));
  BridgeLogCleaner::runOnce(L"/nonexistent/run-log-folder", maxAge, now);  // nothing to list
}

TEST(RunLogCleaner, SumsTheSizesOfTheApplicationsFilesOfTheDay) {
  testsupport::TempDir dir("run-log-sum-");
  makeSparseFile(dir.Join("app_log_20251228000001_1.txt"), 1000);
  makeSparseFile(dir.Join("app_log_20251228235959_99.txt"), 234);
  makeSparseFile(dir.Join("app_log_20251228101500.txt"), 5000);      // old form: not counted
  makeSparseFile(dir.Join("app_log_20251227235959_1.txt"), 7000);    // the day before
  makeSparseFile(dir.Join("other_log_20251228101500_1.txt"), 9000);  // another application
  makeSparseFile(dir.Join(".app_log_20251228101500_1.txt"), 11000);  // hidden
  makeSparseFile(dir.Join("app_log_20251228101500_x.txt"), 13000);   // not a log name
  const std::wstring folder = BridgeLogUtil::wideFromNarrow(dir.path());
  EXPECT_EQ(BridgeLogCleaner::sumTodayLogSizes(folder, "app", 20251228), 1234);
  EXPECT_EQ(BridgeLogCleaner::sumTodayLogSizes(folder, "app", 20251229), 0);
  EXPECT_EQ(BridgeLogCleaner::sumTodayLogSizes(L"/nonexistent/run-log-folder", "app", 20251228), 0);
}

// --- the file layer --------------------------------------------------------------------------

class RunLogIoTest : public ::testing::Test {
 protected:
  RunLogIoTest() : tz_("UTC"), now_(todayAtTen()), io_([this] { return now_.load(); }) {
    io_.setContext("app", BridgeLogUtil::wideFromNarrow(dir_.path()), kHeaderText);
  }
  bool append(std::string line, int64_t max = 10485760) { return io_.appendLine(line, max); }

  testsupport::TempDir dir_{"run-log-io-"};
  testsupport::ScopedTimeZone tz_;
  std::atomic<int64_t> now_;
  BridgeLogIo io_;
};

TEST_F(RunLogIoTest, FileBeginsWithTheHeaderAndHoldsTheLinesScrambled) {
  ASSERT_TRUE(append("first line\r\n"));
  ASSERT_TRUE(append("second line\r\n"));
  const std::string path = dir_.Join(logFileName("app", now_));
  EXPECT_EQ(BridgeLogUtil::narrowFromWide(io_.currentPath()), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(io_.currentSize(), 38 + 12 + 13);

  std::ifstream in(path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw.find("Time"), std::string::npos) << "the file is not plain text";
  EXPECT_EQ(descrambleFile(path), std::string(kHeaderText) + "first line\r\nsecond line\r\n");
}

TEST_F(RunLogIoTest, ASecondFileInTheSameSecondContinuesTheFirstWithoutAHeader) {
  ASSERT_TRUE(append("one\r\n"));
  io_.closeFile();
  ASSERT_TRUE(append("two\r\n"));
  BridgeLogIo other([this] { return now_.load(); });  // another writer of the same process
  other.setContext("app", BridgeLogUtil::wideFromNarrow(dir_.path()), kHeaderText);
  std::string three = "three\r\n";
  ASSERT_TRUE(other.appendLine(three, 10485760));
  const auto files = listRunLogFiles(dir_.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(descrambleFile(files[0]), std::string(kHeaderText) + "one\r\ntwo\r\nthree\r\n");
}

TEST_F(RunLogIoTest, ALineThatWouldPassTheSizeLimitBeginsANewFile) {
  struct Case {
    int64_t existing;
    bool newFile;
  };
  // A file of this process found at its creation, then a 100-byte line.
  for (const Case c : {Case{10485660, false}, Case{10485700, true}}) {
    SCOPED_TRACE(c.existing);
    io_.closeFile();
    const int64_t first = now_;
    const std::string firstPath = dir_.Join(logFileName("app", first));
    makeSparseFile(firstPath, c.existing - 60);
    ASSERT_TRUE(append(std::string(58, 'a') + "\r\n"));  // continues the file found
    ASSERT_EQ(io_.currentSize(), c.existing);
    now_ += 1000;
    const std::string line = std::string(98, 'b') + "\r\n";
    ASSERT_TRUE(append(line));
    const std::string secondPath = dir_.Join(logFileName("app", now_));
    EXPECT_EQ(std::filesystem::exists(secondPath), c.newFile);
    if (c.newFile) {
      EXPECT_EQ(std::filesystem::file_size(firstPath), static_cast<uintmax_t>(c.existing));
      EXPECT_EQ(descrambleFile(secondPath), std::string(kHeaderText) + line);
    } else {
      EXPECT_EQ(std::filesystem::file_size(firstPath), 10485760u);
    }
    // The bytes added to the file found are scrambled at their own offsets.
    EXPECT_EQ(descrambleFile(firstPath, c.existing - 60),
              std::string(58, 'a') + "\r\n" + (c.newFile ? "" : line));
    now_ += 1000;
  }
}

TEST_F(RunLogIoTest, AFileThatCannotBeCreatedFailsTheAppendAndTheNextOneTriesAgain) {
  io_.setContext("app", BridgeLogUtil::wideFromNarrow(dir_.Join("missing")), kHeaderText);
  EXPECT_FALSE(append("lost\r\n"));
  EXPECT_TRUE(io_.currentPath().empty());
  ASSERT_TRUE(std::filesystem::create_directory(dir_.Join("missing")));
  EXPECT_TRUE(append("kept\r\n"));
  // A folder in the place of the file of this second: neither created nor continued.
  io_.closeFile();
  now_ += 1000;
  ASSERT_TRUE(std::filesystem::create_directory(dir_.Join("missing/" + logFileName("app", now_))));
  EXPECT_FALSE(append("lost too\r\n"));
}

// Files of this process may grow to a limit while it lives (RLIMIT_FSIZE): a write past it fails
// with EFBIG, as on a full disk.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) : oldHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    set(bytes);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  void set(rlim_t bytes) {
    struct rlimit limit = old_;
    limit.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }

 private:
  struct rlimit old_ {};
  void (*oldHandler_)(int);
};

TEST_F(RunLogIoTest, AHeaderOrLineWrittenOnlyInPartFailsAndTheNextLineBeginsAFreshFile) {
  {
    ScopedFileSizeLimit limit(20);
    EXPECT_FALSE(append("lost\r\n"));
    EXPECT_TRUE(listRunLogFiles(dir_.path()).empty()) << "a file with half a header is deleted";
    now_ += 1000;
    limit.set(38 + 10);
    EXPECT_FALSE(append("a line too long for the disk\r\n"));
    EXPECT_TRUE(io_.currentPath().empty());
  }
  now_ += 1000;
  ASSERT_TRUE(append("kept\r\n"));
  const std::string fresh = dir_.Join(logFileName("app", now_));
  EXPECT_EQ(descrambleFile(fresh), std::string(kHeaderText) + "kept\r\n");
}

// --- the writer ------------------------------------------------------------------------------

TEST(RunLogFolder, FollowsTheDataRootAndItsFallbacks) {
  testsupport::TempDir home("run-log-home-");
  testsupport::TempDir xdg("run-log-xdg-");
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string root;  // empty: no folder
  };
  const std::vector<Case> cases = {
      {xdg.path(), home.path(), xdg.path()},
      {"", home.path(), home.path() + "/.local/share"},
      {std::nullopt, home.path(), home.path() + "/.local/share"},
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    testsupport::ScopedEnvSet env;
    env.Set("XDG_DATA_HOME", c.xdg);
    env.Set("HOME", c.home);
    BridgeLog log;
    EXPECT_EQ(log.init({.applicationName = "Notes"}), !c.root.empty());
    const std::string want = c.root.empty() ? "" : c.root + "/Orvane/Notes/runninglog";
    EXPECT_EQ(BridgeLogUtil::narrowFromWide(log.getRunningLogDir()), want);
    if (!want.empty()) {
      struct stat st {};
      ASSERT_EQ(::stat(want.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    log.uninit();
  }
}

TEST_F(RunLogTest, AFolderThatCannotBeMadeFailsInitButIsStillReported) {
  makeSparseFile(root_.Join("Orvane"), 1);
  EXPECT_FALSE(init("Notes"));
  EXPECT_EQ(BridgeLogUtil::narrowFromWide(log_.getRunningLogDir()), folder("Notes"));
  log_.writeError(L"emberframework", L"nowhere to go");  // ignored, and no crash
}

TEST_F(RunLogTest, AnUnsafeApplicationNameFallsBack) {
  ASSERT_TRUE(init("../../etc"));
  EXPECT_EQ(BridgeLogUtil::narrowFromWide(log_.getRunningLogDir()), folder("electronApp"));
}

TEST_F(RunLogTest, NothingIsWrittenBeforeInitOrAfterUninit) {
  log_.writeInfo(L"emberframework", L"too early");
  EXPECT_FALSE(std::filesystem::exists(folder()));
  ASSERT_TRUE(init());
  EXPECT_TRUE(listRunLogFiles(folder()).empty()) << "the first line opens the first file";
  log_.writeInfo(L"emberframework", L"one");
  log_.uninit();
  log_.writeInfo(L"emberframework", L"too late");
  ASSERT_TRUE(init());
  now_ += 1000;
  log_.writeInfo(L"emberframework", L"two");
  EXPECT_EQ(datas(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(listRunLogFiles(folder()).size(), 2u) << "a new start begins a new file";
}

TEST_F(RunLogTest, LinesCarryTimeLevelModuleThreadAndTheQuotedMessage) {
  ASSERT_TRUE(init());
  now_ += 45;
  log_.writeInfo(L"emberframework", L"KElectronApplication::init start");
  log_.writeWarning(L"tallylite", L"a, b");
  log_.writeError(L"mod,ule", L"say \"no\"\r\nnext\u00e9");
  std::wstring invalid = L"bad";
  invalid.push_back(static_cast<wchar_t>(0xDFFF));
  log_.writeInfo(L"emberframework", invalid);

  const auto files = listRunLogFiles(folder());
  ASSERT_EQ(files.size(), 1u);
  const std::string time = utcStamp(now_, "%Y/%m/%d %H:%M:%S") + ".045";
  const std::string tid = tidText();
  EXPECT_EQ(descrambleFile(files[0]),
            std::string(kHeaderText) +  //
                time + ", Info, emberframework, " + tid + ", , KElectronApplication::init start\r\n" + time +
                ", Warning, tallylite, " + tid + ", , \"a, b\"\r\n" +  //
                time + ", Error, \"mod,ule\", " + tid + ", , \"say \"\"no\"\"\r\nnext\xc3\xa9\"\r\n" + time +
                ", Info, emberframework, " + tid + ", , \r\n");
}

TEST_F(RunLogTest, ALineOfOneMebibyteIsKeptAndALongerOneDropped) {
  ASSERT_TRUE(init());
  log_.writeInfo(L"m", L"x");
  const auto files = listRunLogFiles(folder());
  ASSERT_EQ(files.size(), 1u);
  const int64_t overhead = static_cast<int64_t>(std::filesystem::file_size(files[0])) - 38 - 1;
  const size_t fits = static_cast<size_t>(1048576 - overhead);
  log_.writeInfo(L"m", std::wstring(fits + 1, L'y'));
  log_.writeInfo(L"m", std::wstring(fits, L'z'));
  const auto got = datas();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], std::string(fits, 'z'));
  EXPECT_EQ(std::filesystem::file_size(files[0]), static_cast<uintmax_t>(38 + overhead + 1 + 1048576));
}

TEST_F(RunLogTest, TheDaysTotalStopsWritingAtTwentyMebibytes) {
  struct Case {
    int64_t today;
    bool written;
  };
  for (const Case c : {Case{20971519, true}, Case{20971520, false}}) {
    SCOPED_TRACE(c.today);
    std::filesystem::remove_all(root_.path() + "/Orvane");
    ASSERT_TRUE(std::filesystem::create_directories(folder()));
    // A file of another process of today, and a large one of yesterday, which does not count.
    const std::string today = folder() + "/app_log_" + utcStamp(now_, "%Y%m%d") + "000000_1.txt";
    makeSparseFile(today, c.today);
    makeSparseFile(folder() + "/app_log_" + utcStamp(now_ - kDayMs, "%Y%m%d") + "120000_1.txt", 30000000);
    ASSERT_TRUE(init());
    // The lines of this process, whichever of its files they are in.
    const auto written = [&] {
      std::vector<std::string> out;
      for (const auto& path : listRunLogFiles(folder())) {
        if (path.find("_" + std::to_string(::getpid()) + ".txt") == std::string::npos) continue;
        const auto parsed = parseRunLog(descrambleFile(path));
        EXPECT_TRUE(parsed.has_value()) << path;
        for (const auto& r : parsed.value_or(std::vector<RunLogRecord>{})) out.push_back(r.data);
      }
      return out;
    };
    log_.writeInfo(L"m", L"first");
    log_.writeInfo(L"m", L"second");
    // At 20,971,519 bytes one line still goes (the total then passes the limit); at 20 MiB none.
    EXPECT_EQ(written(), c.written ? std::vector<std::string>{"first"} : std::vector<std::string>{});
    // The next day counts afresh.
    now_ += kDayMs;
    log_.writeInfo(L"m", L"next day");
    EXPECT_EQ(written(), c.written ? (std::vector<std::string>{"first", "next day"})
                                   : std::vector<std::string>{"next day"});
    now_ -= kDayMs;
    log_.uninit();
  }
}

TEST_F(RunLogTest, TenFailedAppendsInARowStopTheDay) {
  ASSERT_TRUE(init());
  std::filesystem::remove_all(folder());
  for (int i = 0; i < 10; ++i) log_.writeInfo(L"m", L"lost " + std::to_wstring(i));
  ASSERT_TRUE(std::filesystem::create_directories(folder()));
  log_.writeInfo(L"m", L"dropped: the day is over");
  EXPECT_TRUE(listRunLogFiles(folder()).empty());
  now_ += kDayMs;
  log_.writeInfo(L"m", L"a new day");
  EXPECT_EQ(datas(), std::vector<std::string>{"a new day"});
}

TEST_F(RunLogTest, ASuccessBetweenFailuresStartsTheCountAgain) {
  ASSERT_TRUE(init());
  std::filesystem::remove_all(folder());
  for (int i = 0; i < 9; ++i) log_.writeInfo(L"m", L"lost");
  // The folder comes back with a full file of this second, which the next line continues and
  // fills, so that the line after it needs a new file.
  ASSERT_TRUE(std::filesystem::create_directories(folder()));
  const std::string full = folder() + "/" + logFileName("app", now_);
  makeSparseFile(full, 10485700);
  log_.writeInfo(L"m", L"continues the full file");
  std::filesystem::remove_all(folder());
  log_.writeInfo(L"m", L"lost: the tenth failure, but not in a row");
  ASSERT_TRUE(std::filesystem::create_directories(folder()));
  now_ += 1000;
  log_.writeInfo(L"m", L"still written");
  EXPECT_EQ(datas(), std::vector<std::string>{"still written"});
}

TEST_F(RunLogTest, ExpiredFilesGoAtInitAndAtADateChange) {
  ASSERT_TRUE(std::filesystem::create_directories(folder()));
  const std::string oldNew = folder() + "/app_log_20200101101500_77.txt";
  const std::string oldOld = folder() + "/app_log_20200101101500.txt";
  const std::string recent = folder() + "/app_log_20200102101500_77.txt";
  for (const auto& p : {oldNew, oldOld, recent}) makeSparseFile(p, 10);
  setMtime(oldNew, now_ - 8 * kDayMs);
  setMtime(oldOld, now_ - 8 * kDayMs);
  setMtime(recent, now_ - 6 * kDayMs);
  ASSERT_TRUE(init());
  EXPECT_FALSE(std::filesystem::exists(oldNew));
  EXPECT_FALSE(std::filesystem::exists(oldOld));
  EXPECT_TRUE(std::filesystem::exists(recent));
  log_.writeInfo(L"m", L"today");
  now_ += 2 * kDayMs;
  log_.writeInfo(L"m", L"two days later");
  EXPECT_FALSE(std::filesystem::exists(recent));
  EXPECT_EQ(datas(), (std::vector<std::string>{"today", "two days later"}));
}

TEST_F(RunLogTest, AFileDeletedWhileOpenIsReplacedAtTheNextDateChange) {
  ASSERT_TRUE(init());
  log_.writeInfo(L"m", L"one");
  const auto files = listRunLogFiles(folder());
  ASSERT_EQ(files.size(), 1u);
  std::filesystem::remove(files[0]);
  now_ += 1000;
  log_.writeInfo(L"m", L"into the deleted file");
  EXPECT_TRUE(listRunLogFiles(folder()).empty());
  now_ += kDayMs;
  log_.writeInfo(L"m", L"a new file");
  const auto after = listRunLogFiles(folder());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(parseRunLog(descrambleFile(after[0])).value().at(0).data, "a new file");
}

TEST_F(RunLogTest, ThreadsWritingAtOnceGiveWholeLines) {
  ASSERT_TRUE(init());
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        log_.writeInfo(L"worker" + std::to_wstring(t),
                       L"line " + std::to_wstring(i) + L", \"quoted\"\n" + std::wstring(i % 97, L'p'));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto got = records();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  std::map<std::string, int> next;
  std::map<std::string, std::string> tidOf;
  for (const auto& r : got) {
    ASSERT_NE(r.level, "unparsable") << r.data;
    const int want = next[r.module]++;
    EXPECT_EQ(r.data, "line " + std::to_string(want) + ", \"quoted\"\n" + std::string(want % 97, 'p'));
    auto [it, fresh] = tidOf.emplace(r.module, r.tid);
    EXPECT_EQ(it->second, r.tid) << "one thread, one handle";
    (void)fresh;
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace bridgelog
