// What a map made by New (its common part shared with other maps, its own beside it) must answer:
// exactly what the map of the same parts as one list answers, for every question a road asks, of
// every object near its parts. Tests of the packages that make maps run it over their own layouts.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "adk/sandbox/accessmap/accessmap.h"
#include "base/fs.h"

namespace adk::sandbox::accessmap::testing {

// WholeMapOf is the map of opts with every part and mount its own, in one list: the map New made
// before it kept the parts common to a configuration apart.
inline std::shared_ptr<const Map> WholeMapOf(const Options& opts) {
  auto whole = internal::WholeOf(opts);
  if (!whole) {
    ADD_FAILURE() << "whole map: " << whole.error().Text();
    return nullptr;
  }
  return std::make_shared<const Map>(std::move(whole->Parts), whole->Elsewhere, opts.Protected,
                                     std::move(whole->Mounts));
}

// Probes are the paths worth asking of a map: each of its parts, a name missing in each, the folder
// above each, the root, and extra.
inline std::vector<std::string> ProbesOf(const Map& m, std::vector<std::string> extra = {}) {
  std::vector<std::string> out = std::move(extra);
  out.push_back("/");
  for (const auto& p : m.Parts()) {
    out.push_back(p.Path);
    out.push_back(p.Path + "/missing");
    out.push_back(base::fs::Dir(p.Path));
  }
  return out;
}

// NameOf names an access: what a failed comparison prints.
inline std::string NameOf(Access a) {
  switch (a) {
    case Access::Hidden:
      return "hidden";
    case Access::ReadOnly:
      return "read-only";
    case Access::Read:
      return "read";
    case Access::Write:
      return "write";
  }
  return "?";
}

// TextOf is a map's parts as texts, in order: what a failed comparison prints.
inline std::vector<std::string> TextOf(const std::vector<Part>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts)
    out.push_back(p.Path + " " + NameOf(p.Of) + " " + std::to_string(p.Dev) + ":" + std::to_string(p.Ino) +
                  ":" + std::to_string(p.Born) + (p.Named ? " named" : ""));
  return out;
}

// ExpectSameAnswers: got answers each question of each probe as want does: where a path leads
// (through the sandbox's view of /tmp and the host's), whether it is mounted, the access of what
// lies there (by itself, in its folder, as a helper opened it), of the entry by its name in its
// folder, and whether a folder holds a hidden part; and both hold the same parts in the same order.
inline void ExpectSameAnswers(const Map& got, const Map& want, const std::vector<std::string>& probes) {
  EXPECT_EQ(TextOf(got.Parts()), TextOf(want.Parts()));
  for (const auto& path : probes) {
    SCOPED_TRACE(path);
    for (const bool hostView : {false, true}) {
      const HostViewScope scope(hostView);
      auto a = got.Resolve(path);
      auto b = want.Resolve(path);
      ASSERT_EQ(bool(a), bool(b));
      if (a) {
        EXPECT_EQ(a->Real, b->Real);
        EXPECT_EQ(a->Host, b->Host);
      }
      EXPECT_EQ(got.Mounted(path), want.Mounted(path));
    }
    OwnedFD folder(::open(base::fs::Dir(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0 && path != "/") {
      EXPECT_EQ(NameOf(got.OfEntry(folder.get(), base::fs::Base(path))),
                NameOf(want.OfEntry(folder.get(), base::fs::Base(path))));
    }
    OwnedFD fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) continue;
    EXPECT_EQ(NameOf(got.Of(fd.get())), NameOf(want.Of(fd.get())));
    if (folder.get() >= 0) {
      EXPECT_EQ(NameOf(got.Of(fd.get(), folder.get())), NameOf(want.Of(fd.get(), folder.get())));
      EXPECT_EQ(NameOf(got.OfOpened(fd.get(), folder.get())), NameOf(want.OfOpened(fd.get(), folder.get())));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
      EXPECT_EQ(got.HoldsHidden(fd.get()), want.HoldsHidden(fd.get()));
    }
  }
}

}  // namespace adk::sandbox::accessmap::testing
