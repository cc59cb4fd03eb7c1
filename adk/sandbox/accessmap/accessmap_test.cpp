#include "adk/sandbox/accessmap/accessmap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "adk/sandbox/accessmap/open_read.h"
#include "adk/sandbox/accessmap/same_answers_testing.h"
#include "adk/sandbox/bwrap/bwrap.h"
#include "adk/sandbox/domain/shared_profile.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::accessmap {
namespace {

namespace domain = adk::sandbox::domain;

// A session of one workspace: writable, with a runtime inside it the sandbox sees read-only, a
// history folder and a key file it may not see, and a folder beside it that is only readable.
class AccessMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"ws/runtime", "ws/sub", "data/accounts/a", "beside"}) ASSERT_OK(base::fs::MkdirAll(tmp_.Join(d)));
    for (const char* f : {"ws/notes.md", "ws/runtime/python", "data/accounts/a/rollout.jsonl", "ws/key.pem",
                          "beside/plain.txt", "cred.json"})
      ASSERT_OK(base::fs::WriteFile(tmp_.Join(f), "x"));
    domain::FileSystemSandboxPolicy fs{.Kind = std::string(domain::KindRestricted)};
    fs.Entries.push_back({.Path = domain::SpecialOf(domain::SpecialRoot), .Access = "read"});
    auto add = [&](std::vector<std::string> paths, std::string_view access) {
      auto e = domain::PathEntries(paths, access, "path");
      ASSERT_OK(e);
      fs.Entries.insert(fs.Entries.end(), e->begin(), e->end());
    };
    add({tmp_.Join("ws")}, "write");
    add({tmp_.Join("ws/runtime")}, "read");
    add({tmp_.Join("data/accounts"), tmp_.Join("ws/key.pem")}, "deny");
    auto m = New({.FileSystem = fs, .Cwd = tmp_.Join("ws"),
                  .Protected = protectedfiles::New({.Files = {tmp_.Join("cred.json")}})});
    ASSERT_OK(m);
    map_ = *m;
  }
  Access of(const std::string& rel) {
    OwnedFD fd(::open(tmp_.Join(rel).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0) << rel;
    return map_->Of(fd.get());
  }

  testsupport::TempDir tmp_;
  std::shared_ptr<const Map> map_;
};

TEST_F(AccessMapTest, EachObjectIsJudgedByTheDeepestRootItLiesIn) {
  struct {
    const char* path;
    Access want;
  } cases[] = {
      {"ws/notes.md", Access::Write},
      {"ws/sub", Access::Write},
      {"ws", Access::Write},
      {"ws/runtime/python", Access::ReadOnly},
      {"ws/runtime", Access::ReadOnly},
      {"data/accounts/a/rollout.jsonl", Access::Hidden},
      {"data/accounts", Access::Hidden},
      {"ws/key.pem", Access::Hidden},
      {"cred.json", Access::Hidden},
      {"beside/plain.txt", Access::Read},
  };
  for (const auto& c : cases) EXPECT_EQ(of(c.path), c.want) << c.path;
}

// The names a confined command can make change nothing: a link in the workspace opens its target,
// a hard link to a hidden file is that file, and a hidden folder renamed into the workspace stays
// hidden; a folder made again where the runtime stood is read-only as the runtime was, as the next
// command sees it there (a name the policy keeps read-only or hidden only ever narrows).
TEST_F(AccessMapTest, NoNameAConfinedCommandMakesChangesTheJudgement) {
  ASSERT_OK(base::fs::Symlink(tmp_.Join("data/accounts/a/rollout.jsonl"), tmp_.Join("ws/link.md")));
  ASSERT_EQ(::link(tmp_.Join("ws/key.pem").c_str(), tmp_.Join("ws/sub/hard.txt").c_str()), 0);
  EXPECT_EQ(of("ws/link.md"), Access::Hidden);
  EXPECT_EQ(of("ws/sub/hard.txt"), Access::Hidden);
  ASSERT_EQ(::rename(tmp_.Join("data/accounts/a").c_str(), tmp_.Join("ws/sub/a").c_str()), 0);
  ASSERT_EQ(::rename(tmp_.Join("ws/runtime").c_str(), tmp_.Join("ws/old-runtime").c_str()), 0);
  ASSERT_OK(base::fs::MkdirAll(tmp_.Join("ws/runtime")));
  ASSERT_OK(base::fs::WriteFile(tmp_.Join("ws/runtime/python"), "planted"));
  EXPECT_EQ(of("ws/old-runtime/python"), Access::ReadOnly);
  EXPECT_EQ(of("ws/runtime/python"), Access::ReadOnly);
}

// An entry of a folder is judged as what lies there (a link itself, not what it leads to), else as
// what the policy names there will be, else as its folder; a folder holds what is hidden below it.
TEST_F(AccessMapTest, AnEntryIsJudgedByWhatLiesThereOrWhatThePolicyNamesThere) {
  ASSERT_OK(base::fs::Remove(tmp_.Join("ws/key.pem")));  // a hidden file of the policy, missing now
  ASSERT_OK(base::fs::Symlink(tmp_.Join("data/accounts/a/rollout.jsonl"), tmp_.Join("ws/sub/link")));
  ASSERT_OK(base::fs::MkdirAll(tmp_.Join("beside/ws-cred")));
  auto dir = [&](const std::string& rel) {
    return OwnedFD(::open(tmp_.Join(rel).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  };
  struct {
    const char* folder;
    const char* name;
    Access want;
  } entries[] = {
      {"ws", "notes.md", Access::Write},   {"ws", "new.md", Access::Write},
      {"ws", "runtime", Access::ReadOnly}, {"ws/runtime", "new", Access::ReadOnly},
      {"ws", "key.pem", Access::Hidden},  // made again, the sandbox would not show it
      {"ws/sub", "link", Access::Write},  // the link, which a write replaces
      {"beside", "new", Access::Read},     {".", "cred.json", Access::Hidden},
      {"ws", "..", Access::Hidden},
  };
  for (const auto& e : entries) {
    OwnedFD d = dir(e.folder);
    ASSERT_GE(d.get(), 0) << e.folder;
    EXPECT_EQ(map_->OfEntry(d.get(), e.name), e.want) << e.folder << " " << e.name;
  }
  struct {
    const char* folder;
    bool holds;
  } folders[] = {{".", true},       {"data", true},        {"data/accounts", true},
                 {"ws", true},  // where key.pem would be made
                 {"ws/sub", false}, {"ws/runtime", false}, {"beside/ws-cred", false}};
  for (const auto& f : folders) {
    OwnedFD d = dir(f.folder);
    ASSERT_GE(d.get(), 0) << f.folder;
    EXPECT_EQ(map_->HoldsHidden(d.get()), f.holds) << f.folder;
  }
}

// A read-only or hidden path of the policy that is made or replaced after the map was made is
// judged as the policy says (a repository's .git/config made by `git init`, a key file written
// again by rename); the host's /dev is never the sandbox's.
TEST(AccessMap, APathThePolicyNamesIsJudgedByWhatLiesThereWhenAsked) {
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("ws")));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("ws/key.pem"), "old"));
  domain::FileSystemSandboxPolicy fs{.Kind = std::string(domain::KindRestricted)};
  fs.Entries.push_back({.Path = domain::SpecialOf(domain::SpecialRoot), .Access = "read"});
  for (auto [path, access] : {std::pair{"ws", "write"}, std::pair{"ws/.git/config", "read"},
                              std::pair{"ws/key.pem", "deny"}}) {
    auto e = domain::PathEntries({tmp.Join(path)}, access, "path");
    ASSERT_OK(e);
    fs.Entries.insert(fs.Entries.end(), e->begin(), e->end());
  }
  auto m = New({.FileSystem = fs, .Cwd = tmp.Join("ws")});
  ASSERT_OK(m);
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("ws/.git")));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("ws/.git/config"), "[core]\n"));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("ws/new.pem"), "new"));
  ASSERT_EQ(::rename(tmp.Join("ws/new.pem").c_str(), tmp.Join("ws/key.pem").c_str()), 0);
  auto of = [&](const std::string& path) {
    OwnedFD fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0) << path;
    return (*m)->Of(fd.get());
  };
  EXPECT_EQ(of(tmp.Join("ws/.git/config")), Access::ReadOnly);
  EXPECT_EQ(of(tmp.Join("ws/.git")), Access::Write);
  EXPECT_EQ(of(tmp.Join("ws/key.pem")), Access::Hidden);
  EXPECT_EQ(of("/dev/null"), Access::Hidden);
  if (::access("/dev/shm", F_OK) == 0) {
    EXPECT_EQ(of("/dev/shm"), Access::Hidden);
  }
}

// A part is the object that was there when the map was made, by device, inode and birth time: a
// new file the file system gives the inode of a part that is gone since (a read-only file replaced
// by a rename, say) is not that part, while the part moved elsewhere still is.
TEST(AccessMap, ANewFileOnTheInodeOfAGonePartIsNotThatPart) {
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("ws")));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("ws/notes.txt"), "ab\n"));
  struct statx file {}, ws {};
  ASSERT_EQ(::statx(AT_FDCWD, tmp.Join("ws/notes.txt").c_str(), 0, STATX_INO | STATX_BTIME, &file), 0);
  ASSERT_EQ(::statx(AT_FDCWD, tmp.Join("ws").c_str(), 0, STATX_INO | STATX_BTIME, &ws), 0);
  if (!(file.stx_mask & STATX_BTIME)) GTEST_SKIP() << "the file system keeps no birth times";
  auto born = [](const struct statx& x) {
    return int64_t(x.stx_btime.tv_sec) * 1000000000 + int64_t(x.stx_btime.tv_nsec);
  };
  auto dev = [](const struct statx& x) { return uint64_t(makedev(x.stx_dev_major, x.stx_dev_minor)); };
  auto of = [&](int64_t partBorn) {
    std::vector<Part> parts = {
        {.Path = tmp.Join("ws/gone.txt"), .Of = Access::ReadOnly, .Dev = dev(file), .Ino = file.stx_ino,
         .Born = partBorn},
        {.Path = tmp.Join("ws"), .Of = Access::Write, .Dev = dev(ws), .Ino = ws.stx_ino, .Born = born(ws)},
    };
    Map m(std::move(parts), Access::Hidden, nullptr);
    OwnedFD fd(::open(tmp.Join("ws/notes.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0);
    return m.Of(fd.get());
  };
  EXPECT_EQ(of(born(file) - 1), Access::Write) << "the inode of another, older object";
  EXPECT_EQ(of(born(file)), Access::ReadOnly) << "the part itself, under another name";
  EXPECT_EQ(of(0), Access::ReadOnly) << "without a birth time the identity alone decides";
}

// The server's own read-only parts (its data folder, a runtime in it) are read-only outside every
// writable root as well, where the disk around them is readable and an approved write would land;
// what lies deeper in them is judged by its own part: the default workspace in the data folder is
// written, a history is hidden. So also where the policy writes the whole disk.
TEST(AccessMap, TheServersOwnPartsAreReadOnlyWhereverTheyLie) {
  testsupport::TempDir tmp;
  for (const char* d : {"ws", "data/python/runtime/lib", "data/workspace", "data/accounts", "beside"})
    ASSERT_OK(base::fs::MkdirAll(tmp.Join(d)));
  for (const char* f : {"data/python/runtime/lib/site.py", "data/config.json", "data/workspace/a.txt",
                        "data/accounts/rollout.jsonl", "beside/b.txt", "ws/c.txt"})
    ASSERT_OK(base::fs::WriteFile(tmp.Join(f), "x"));
  domain::FileSystemSandboxPolicy fs{.Kind = std::string(domain::KindRestricted)};
  fs.Entries.push_back({.Path = domain::SpecialOf(domain::SpecialRoot), .Access = "read"});
  for (auto [path, access] : {std::pair{"ws", "write"}, std::pair{"data/workspace", "write"},
                              std::pair{"data", "read"}, std::pair{"data/accounts", "deny"}}) {
    auto e = domain::PathEntries({tmp.Join(path)}, access, "path");
    ASSERT_OK(e);
    fs.Entries.insert(fs.Entries.end(), e->begin(), e->end());
  }
  auto of = [](const Map& m, const std::string& path) {
    OwnedFD fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0) << path;
    return m.Of(fd.get());
  };
  auto m = New({.FileSystem = fs, .Cwd = tmp.Join("ws"), .ReadOnly = {tmp.Join("data")}});
  ASSERT_OK(m);
  struct {
    const char* path;
    Access want;
  } cases[] = {
      {"data/python/runtime/lib/site.py", Access::ReadOnly},
      {"data/python/runtime/lib", Access::ReadOnly},
      {"data/config.json", Access::ReadOnly},
      {"data", Access::ReadOnly},
      {"data/workspace/a.txt", Access::Write},
      {"data/accounts/rollout.jsonl", Access::Hidden},
      {"beside/b.txt", Access::Read},
      {"ws/c.txt", Access::Write},
  };
  for (const auto& c : cases) EXPECT_EQ(of(**m, tmp.Join(c.path)), c.want) << c.path;

  auto whole = New({.FileSystem = domain::DisabledProfile().FileSystem, .ReadOnly = {tmp.Join("data")}});
  ASSERT_OK(whole);
  EXPECT_EQ(of(**whole, tmp.Join("data/config.json")), Access::ReadOnly);
  EXPECT_EQ(of(**whole, tmp.Join("beside/b.txt")), Access::Write);
}

TEST(AccessMap, AnUnrestrictedPolicyWritesEverythingButTheProtectedFiles) {
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::WriteFile(tmp.Join("cred.json"), "x"));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("plain.txt"), "x"));
  auto m = New({.FileSystem = domain::DisabledProfile().FileSystem,
                .Protected = protectedfiles::New({.Files = {tmp.Join("cred.json")}})});
  ASSERT_OK(m);
  for (auto [name, want] : {std::pair{"cred.json", Access::Hidden}, std::pair{"plain.txt", Access::Write}}) {
    OwnedFD fd(::open(tmp.Join(name).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ((*m)->Of(fd.get()), want) << name;
  }
}

// With a /tmp of the session's own, a path is read as the sandbox's mounts make it: the session's
// folder in the host's folder's place, a root below it where it lies; a link is read where the
// sandbox sees it and its target taken in the sandbox's view, so that nothing of the host's folder
// is reached by a name, a link or "..". A root whose path is a link is seen at what it leads to,
// as bubblewrap binds it; one that is gone shows the session's folder. Here "t" stands for /tmp.
TEST(AccessMap, APathIsReadThroughTheSandboxsViewOfTmp) {
  testsupport::TempDir tmp;
  const std::string t = tmp.Join("t"), own = tmp.Join("own"), elsewhere = tmp.Join("elsewhere");
  for (const auto& d : {t + "/ws", own, elsewhere, tmp.Join("real")}) ASSERT_OK(base::fs::MkdirAll(d));
  ASSERT_OK(base::fs::WriteFile(t + "/x", "host"));
  ASSERT_OK(base::fs::WriteFile(t + "/secret", "host secret"));
  ASSERT_OK(base::fs::WriteFile(own + "/x", "session"));
  ASSERT_OK(base::fs::WriteFile(t + "/ws/f", "workspace"));
  ASSERT_OK(base::fs::WriteFile(elsewhere + "/file", "elsewhere"));
  ASSERT_OK(base::fs::Symlink(t + "/secret", own + "/to-host-tmp"));
  ASSERT_OK(base::fs::Symlink(elsewhere + "/file", own + "/out"));
  ASSERT_OK(base::fs::Symlink("ws", own + "/rel"));
  ASSERT_OK(base::fs::Symlink(tmp.Join("real"), t + "/linked-root"));
  const Map map({}, Access::Read, nullptr,
                {{.Path = t, .Source = own},
                 {.Path = t + "/ws", .Source = t + "/ws"},
                 {.Path = t + "/linked-root", .Source = t + "/linked-root"},
                 {.Path = t + "/gone", .Source = t + "/gone"}});
  struct {
    std::string path, real, host;
  } cases[] = {
      {t + "/x", t + "/x", own + "/x"},
      {t, t, own},
      {t + "/ws/f", t + "/ws/f", t + "/ws/f"},
      {t + "/ws/../x", t + "/x", own + "/x"},
      {t + "/to-host-tmp", t + "/secret", own + "/secret"},
      {t + "/out", elsewhere + "/file", elsewhere + "/file"},
      {t + "/rel/f", t + "/ws/f", t + "/ws/f"},
      {t + "/new/a.txt", t + "/new/a.txt", own + "/new/a.txt"},
      {t + "/linked-root", t + "/linked-root", own + "/linked-root"},
      {t + "/gone/y", t + "/gone/y", own + "/gone/y"},
      {elsewhere + "/file", elsewhere + "/file", elsewhere + "/file"},
  };
  for (const auto& c : cases) {
    auto got = map.Resolve(c.path);
    ASSERT_OK(got) << c.path;
    EXPECT_EQ(got->Real, c.real) << c.path;
    EXPECT_EQ(got->Host, c.host) << c.path;
  }
  EXPECT_TRUE(map.Mounted(t + "/x"));
  EXPECT_FALSE(map.Mounted(elsewhere + "/file"));
  EXPECT_FALSE(map.Resolve("relative/x")) << "only an absolute path is read";
  // The read road opens what the sandbox sees: the session's file, and through a link nothing of
  // the host's folder.
  auto fd = OpenToRead(&map, nullptr, t + "/x");
  ASSERT_OK(fd);
  char buf[16] = {};
  EXPECT_EQ(std::string(buf, size_t(::read(fd->get(), buf, sizeof buf))), "session");
  EXPECT_FALSE(OpenToRead(&map, nullptr, t + "/secret"));
  EXPECT_FALSE(OpenToRead(&map, nullptr, t + "/to-host-tmp"));
  // A call the user approved to act outside the sandbox reads the host's path, on its thread only
  // and while it is served.
  {
    const HostViewScope approved(true);
    auto hosts = map.Resolve(t + "/x");
    ASSERT_OK(hosts);
    EXPECT_EQ(hosts->Host, t + "/x");
    EXPECT_FALSE(map.Mounted(t + "/x"));
    const HostViewScope inner(false);
    EXPECT_FALSE(map.Mounted(t + "/x")) << "an inner call keeps the approved view";
  }
  EXPECT_EQ(map.Resolve(t + "/x")->Host, own + "/x");
  // Without a view of its own the host's path is the sandbox's, as it was.
  const Map plain({}, Access::Read, nullptr);
  auto host = plain.Resolve(t + "/x");
  ASSERT_OK(host);
  EXPECT_EQ(host->Host, t + "/x");
}

// What the sandbox sees read-only through its view of /tmp (the server's program folders) is
// read-only for every road; the session's folder is writable, the host's folder seen nowhere.
TEST(AccessMap, WhatTheViewOfTmpShowsReadOnlyIsReadOnly) {
  testsupport::TempDir tmp;
  const std::string t = tmp.Join("t"), own = tmp.Join("own"), bin = tmp.Join("t/clone/bin");
  for (const auto& d : {bin, own}) ASSERT_OK(base::fs::MkdirAll(d));
  ASSERT_OK(base::fs::WriteFile(bin + "/prog", "x"));
  domain::FileSystemSandboxPolicy fs{.Kind = std::string(domain::KindRestricted)};
  fs.Entries.push_back({.Path = domain::SpecialOf(domain::SpecialRoot), .Access = "read"});
  auto e = domain::PathEntries({t, own}, "write", "path");
  ASSERT_OK(e);
  fs.Entries.insert(fs.Entries.end(), e->begin(), e->end());
  fs.Mounts = {{.Path = t, .Source = own}, {.Path = bin, .Source = bin, .ReadOnly = true}};
  auto m = New({.FileSystem = fs, .Cwd = own});
  ASSERT_OK(m);
  auto at = (*m)->Resolve(bin + "/prog");
  ASSERT_OK(at);
  EXPECT_EQ(at->Host, bin + "/prog");
  OwnedFD prog(::open(at->Host.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ((*m)->Of(prog.get()), Access::ReadOnly);
  OwnedFD folder(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ((*m)->Of(folder.get()), Access::Write);
  // Under full-disk write access there is no sandbox /tmp of its own to read through.
  fs.Entries.push_back({.Path = domain::SpecialOf(domain::SpecialRoot), .Access = "write"});
  auto whole = New({.FileSystem = fs, .Cwd = own});
  ASSERT_OK(whole);
  EXPECT_FALSE((*whole)->Mounted(t + "/x"));
}

// A map keeps the parts its policy's shared entries give (and the server's own) in one instance
// for every map that found them alike, and beside it only those of its own entries, with the order
// of the whole: each question is answered as the whole in one list answers it. The layout has an
// own entry that widens a shared one (a folder of the session's in a hidden one), one that narrows
// one (a read-only path in a shared writable root), parts missing when the map is made, and a view
// of /tmp (here "t") of the session's own folder and a shared root. Made later, a link at a missing
// part's path makes it one object with another part: the first of the whole decides, both ways.
TEST(AccessMap, AMapOfSharedAndOwnEntriesAnswersAsTheWholeInOneList) {
  testsupport::TempDir tmp;
  for (const char* d : {"ws/ro", "data/hidden/mine", "data/hidden/other", "own/ro", "own/tmp", "other/tmp",
                        "t/ws2", "runtime"})
    ASSERT_OK(base::fs::MkdirAll(tmp.Join(d)));
  for (const char* f : {"ws/a.txt", "ws/ro/f", "data/hidden/mine/f", "data/hidden/other/f", "own/ro/f",
                        "own/f", "t/ws2/f", "t/x", "own/tmp/x", "runtime/lib", "cred.json"})
    ASSERT_OK(base::fs::WriteFile(tmp.Join(f), "x"));
  using listed = std::vector<std::pair<std::string, std::string>>;  // a path below tmp, its access
  auto entries = [&](const listed& list) {
    std::vector<domain::FileSystemEntry> out;
    for (auto [path, access] : list) {
      auto e = domain::PathEntries({tmp.Join(path)}, access, "path");
      EXPECT_OK(e);
      if (e) out.insert(out.end(), e->begin(), e->end());
    }
    return out;
  };
  const domain::FileSystemEntry root{.Path = domain::SpecialOf(domain::SpecialRoot), .Access = "read"};
  auto sharedOf = [&](const listed& more) {
    std::vector<domain::FileSystemEntry> out{root};
    for (auto& e : entries({{"ws", "write"},
                            {"ws/ro", "read"},
                            {"ws/gone-ro", "read"},
                            {"data/hidden", "deny"},
                            {"gone-hidden", "deny"},
                            {"t/ws2", "write"}}))
      out.push_back(std::move(e));
    for (auto& e : entries(more)) out.push_back(std::move(e));
    return std::make_shared<const std::vector<domain::FileSystemEntry>>(std::move(out));
  };
  auto ownOf = [&](const std::string& self) {
    return entries({{self, "write"},
                    {self + "/ro", "read"},
                    {self + "/secret", "deny"},
                    {"ws/own-ro", "read"},
                    {"data/hidden/mine", "write"}});
  };
  auto policyOf = [&](std::shared_ptr<const std::vector<domain::FileSystemEntry>> shared,
                      std::vector<domain::FileSystemEntry> own, const std::string& self) {
    domain::FileSystemSandboxPolicy fs{.Kind = std::string(domain::KindRestricted)};
    fs.Entries = domain::EntryList(std::move(shared), std::move(own));
    fs.Mounts = {{.Path = tmp.Join("t"), .Source = tmp.Join(self + "/tmp")},
                 {.Path = tmp.Join("t/ws2"), .Source = tmp.Join("t/ws2")}};
    return fs;
  };
  const auto protectedFiles = protectedfiles::New({.Files = {tmp.Join("cred.json")}});
  auto optionsOf = [&](domain::FileSystemSandboxPolicy fs) {
    return Options{.FileSystem = std::move(fs),
                   .Cwd = tmp.Join("ws"),
                   .Protected = protectedFiles,
                   .ReadOnly = {tmp.Join("runtime")}};
  };
  domain::FileSystemSandboxPolicy split = policyOf(sharedOf({}), ownOf("own"), "own");
  domain::FileSystemSandboxPolicy plain = split;
  plain.Entries = split.Entries.Vector();  // every entry the policy's own
  domain::FileSystemSandboxPolicy fullWrite = split;
  fullWrite.Entries.push_back({.Path = domain::SpecialOf(domain::SpecialRoot), .Access = "write"});
  struct {
    const char* name;
    Options opts;
  } cases[] = {
      {"shared and own entries", optionsOf(split)},
      {"one list of entries", optionsOf(plain)},
      {"the whole disk writable", optionsOf(fullWrite)},
      {"no restriction", optionsOf(domain::DisabledProfile().FileSystem)},
  };
  // Every map is made while the links are not there yet.
  std::vector<std::pair<std::shared_ptr<const Map>, std::shared_ptr<const Map>>> maps;
  for (const auto& c : cases) {
    auto m = New(c.opts);
    ASSERT_OK(m) << c.name;
    maps.emplace_back(*m, testing::WholeMapOf(c.opts));
    ASSERT_NE(maps.back().second, nullptr);
  }
  const std::shared_ptr<const Map>& first = maps.front().first;
  // Another session of the configuration: equal shared entries (another instance of them), its own
  // folder. And one whose configuration hides one more path.
  auto same = New(optionsOf(policyOf(sharedOf({}), ownOf("other"), "other")));
  auto unlike = New(optionsOf(policyOf(sharedOf({{"data/hidden/other", "deny"}}), ownOf("own"), "own")));
  ASSERT_OK(same);
  ASSERT_OK(unlike);
  ASSERT_NE(first->Shared(), nullptr);
  EXPECT_EQ((*same)->Shared(), first->Shared()) << "one instance for one configuration";
  EXPECT_NE((*unlike)->Shared(), first->Shared());
  EXPECT_LT(first->Own().size(), first->Shared()->Parts.size());
  for (const auto& p : first->Own())
    EXPECT_TRUE(p.Path.starts_with(tmp.Join("own")) || p.Path == tmp.Join("ws/own-ro") ||
                p.Path == tmp.Join("data/hidden/mine"))
        << p.Path << " is the configuration's";

  ASSERT_OK(base::fs::Symlink(tmp.Join("ws/ro"), tmp.Join("own/secret")));
  ASSERT_OK(base::fs::Symlink(tmp.Join("own/ro"), tmp.Join("gone-hidden")));
  const std::vector<std::string> probes = {tmp.Join("ws/a.txt"),
                                           tmp.Join("ws/ro/f"),
                                           tmp.Join("data/hidden/mine/f"),
                                           tmp.Join("data/hidden/other/f"),
                                           tmp.Join("own/ro/f"),
                                           tmp.Join("own/f"),
                                           tmp.Join("t/x"),
                                           tmp.Join("t/ws2/f"),
                                           tmp.Join("runtime/lib"),
                                           tmp.Join("cred.json"),
                                           tmp.Join("t/ws2/new")};
  for (size_t i = 0; i < maps.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    testing::ExpectSameAnswers(*maps[i].first, *maps[i].second, testing::ProbesOf(*maps[i].second, probes));
  }
  // The hidden parts come first in the whole: a hidden part of either kind that now is a read-only
  // one of the other kind hides it.
  auto of = [&first](const std::string& path) {
    OwnedFD fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0) << path;
    return first->Of(fd.get());
  };
  EXPECT_EQ(of(tmp.Join("ws/ro")), Access::Hidden);
  EXPECT_EQ(of(tmp.Join("own/ro")), Access::Hidden);
}

// Both ways of opening (openat2 and the walk for kernels without it) refuse the same paths.
// The map reads what the sandbox's own plan hides: a deny glob's matches, to the scan depth
// bubblewrap hides them to, and no deeper (a match below it the sandbox writes, and so the map).
TEST(AccessMap, WhatTheSandboxHidesByAGlobTheMapHidesToTheSameDepth) {
  testsupport::TempDir tmp;
  for (const char* d : {"ws/sub/deep"}) ASSERT_OK(base::fs::MkdirAll(tmp.Join(d)));
  for (const char* f : {"ws/a.key", "ws/sub/b.key", "ws/sub/deep/c.key", "ws/a.txt"})
    ASSERT_OK(base::fs::WriteFile(tmp.Join(f), "x"));
  domain::FileSystemSandboxPolicy fs{.Kind = std::string(domain::KindRestricted), .GlobScanMaxDepth = 2};
  fs.Entries.push_back({.Path = domain::SpecialOf(domain::SpecialRoot), .Access = "read"});
  auto ws = domain::PathEntries({tmp.Join("ws")}, "write", "path");
  ASSERT_OK(ws);
  fs.Entries.insert(fs.Entries.end(), ws->begin(), ws->end());
  fs.Entries.push_back({.Path = domain::GlobOf(tmp.Join("ws") + "/**/*.key"), .Access = "deny"});
  auto m = New({.FileSystem = fs, .Cwd = tmp.Join("ws")});
  ASSERT_OK(m);
  struct {
    const char* path;
    Access want;
  } cases[] = {
      {"ws/a.key", Access::Hidden},
      {"ws/sub/b.key", Access::Hidden},
      {"ws/sub/deep/c.key", Access::Write},
      {"ws/a.txt", Access::Write},
  };
  for (const auto& c : cases) {
    OwnedFD fd(::open(tmp.Join(c.path).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0) << c.path;
    EXPECT_EQ((*m)->Of(fd.get()), c.want) << c.path;
  }
}

// Handed the plan its start made (the one the sandbox beside it is made from), the map judges as
// that plan says, not as a plan of its own made later would; a plan of another folder is not used.
TEST(AccessMap, AMapHandedItsStartsPlanJudgesAsThatPlan) {
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("ws")));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("ws/a.key"), "x"));
  domain::FileSystemSandboxPolicy fs{.Kind = std::string(domain::KindRestricted)};
  fs.Entries.push_back({.Path = domain::SpecialOf(domain::SpecialRoot), .Access = "read"});
  auto ws = domain::PathEntries({tmp.Join("ws")}, "write", "path");
  ASSERT_OK(ws);
  fs.Entries.insert(fs.Entries.end(), ws->begin(), ws->end());
  fs.Entries.push_back({.Path = domain::GlobOf(tmp.Join("ws") + "/**/*.key"), .Access = "deny"});
  auto cwd = domain::NewHostPathURI(tmp.Join("ws"));
  ASSERT_OK(cwd);
  auto plan = bwrap::PlanOf(fs, *cwd);
  ASSERT_OK(plan);
  auto other = bwrap::PlanOf(fs, *domain::NewHostPathURI(tmp.path()));
  ASSERT_OK(other);
  ASSERT_OK(base::fs::WriteFile(tmp.Join("ws/b.key"), "x"));  // after the start planned
  struct {
    const char* name;
    std::shared_ptr<const bwrap::FileSystemPlan> plan;
    Access a, b;
  } cases[] = {
      {"the start's plan", *plan, Access::Hidden, Access::Write},
      {"none", nullptr, Access::Hidden, Access::Hidden},
      {"another folder's", *other, Access::Hidden, Access::Hidden},
  };
  for (const auto& c : cases) {
    auto m = New({.FileSystem = fs, .Cwd = tmp.Join("ws"), .Plan = c.plan});
    ASSERT_OK(m);
    for (const auto& [file, want] : {std::pair{"ws/a.key", c.a}, std::pair{"ws/b.key", c.b}}) {
      OwnedFD fd(::open(tmp.Join(file).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_GE(fd.get(), 0) << file;
      EXPECT_EQ((*m)->Of(fd.get()), want) << c.name << ": " << file;
    }
  }
}

TEST(OpenBeneath, FollowsNoLinkAndNeverClimbsAboveItsFolder) {
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("root/dir")));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("root/dir/a.txt"), "a"));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("outside.txt"), "o"));
  ASSERT_OK(base::fs::Symlink(tmp.Join("outside.txt"), tmp.Join("root/final")));
  ASSERT_OK(base::fs::Symlink("dir", tmp.Join("root/middle")));
  OwnedFD root(::open(tmp.Join("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(root.get(), 0);
  struct {
    const char* path;
    int err;  // 0: opens
  } cases[] = {
      {"dir/a.txt", 0}, {"./dir/../dir/a.txt", 0}, {"final", ELOOP},
      {"middle/a.txt", ELOOP}, {"../outside.txt", EXDEV}, {"dir/missing", ENOENT},
  };
  using opener = base::Result<OwnedFD> (*)(int, std::string_view, int, mode_t);
  for (auto [name, open] : {std::pair<const char*, opener>{"openat2", OpenBeneath},
                            std::pair<const char*, opener>{"walk", internal::openBeneathWalk}}) {
    for (const auto& c : cases) {
      auto fd = open(root.get(), c.path, O_RDONLY, 0);
      if (c.err == 0) {
        EXPECT_TRUE(fd.has_value()) << name << " " << c.path << ": " << fd.error().Text();
        continue;
      }
      ASSERT_FALSE(fd.has_value()) << name << " " << c.path;
      const auto* code = base::As<base::ErrnoError>(fd.error());
      ASSERT_NE(code, nullptr) << fd.error().Text();
      EXPECT_EQ(code->Code(), c.err) << name << " " << c.path << ": " << fd.error().Text();
    }
  }
  // The magic links of /proc lead to what a process has open, never to a path.
  auto magic = OpenBeneath(AT_FDCWD, "/proc/self/fd/0", O_RDONLY | O_NONBLOCK);
  EXPECT_FALSE(magic.has_value());
}

TEST(ReadableFile, OnlyARegularFileOfAnOrdinaryFileSystemIsRead) {
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::WriteFile(tmp.Join("plain.txt"), "a"));
  ASSERT_EQ(::mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  struct {
    std::string path;
    bool readable;
  } cases[] = {
      {tmp.Join("plain.txt"), true}, {tmp.Join("fifo"), false},   {tmp.path(), false},
      {"/proc/self/environ", false}, {"/dev/zero", false},        {"/sys/kernel/uevent_seqnum", false},
  };
  for (const auto& c : cases) {
    OwnedFD fd(::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;  // not on this machine
    base::Error err = ReadableFile(fd.get(), "given");
    EXPECT_EQ(err ? err.Text() : "", c.readable ? "" : "Not a regular file: given") << c.path;
  }
}

}  // namespace
}  // namespace adk::sandbox::accessmap
