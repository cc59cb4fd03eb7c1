// The file operations over the boundary rows: every object the sandbox treats apart gets the one
// verdict the session's access map gives it, whichever operation reaches it (a read, a write the
// user approved, the stat share_file judges a path by).
#include <gtest/gtest.h>

#include "adk/sandbox/accessmap/road_rows_testing.h"
#include "adk/sandbox/exec/fileops.h"
#include "base/context.h"
#include "base/fs.h"

namespace adk::sandbox::exec {
namespace {

TEST(FileOpsRoads, EveryRowGetsTheMapsVerdict) {
  accessmap::testing::RoadRows rows;
  FileOps files(rows.Workspace());
  files.SetProtectedFiles(rows.Protected);
  files.SetAccessMap(rows.Map);
  for (const auto& row : rows.Rows()) {
    SCOPED_TRACE(row.Name);
    const std::string before = base::fs::ReadFile(row.Path).value_or("");
    auto read = files.ReadFileDetailed(base::Context::Background(), row.Path, std::nullopt, std::nullopt);
    if (row.Read) {
      EXPECT_EQ(read.Err, "");
      EXPECT_NE(read.Content.find(before.substr(0, before.size() - 1)), std::string::npos);
    } else {
      EXPECT_EQ(read.Err, "Read not allowed: " + row.Path);
      EXPECT_EQ(read.Content, "");
    }
    auto stat = files.StatDetailed(row.Path);
    EXPECT_EQ(stat.Err, row.Read ? "" : "Read not allowed: " + row.Path);
    auto write = files.WriteFileDetailed(row.Path, "changed\n", "write");
    auto append = files.WriteFileDetailed(row.Path, "more\n", "append");
    if (row.Write) {
      EXPECT_EQ(write.Err, "");
      EXPECT_EQ(append.Err, "");
      EXPECT_EQ(base::fs::ReadFile(row.Path).value_or(""), "changed\nmore\n");
    } else {
      EXPECT_NE(write.Err, "");
      EXPECT_NE(append.Err, "");
      EXPECT_EQ(base::fs::ReadFile(row.Path).value_or(""), before) << "nothing outside changes";
    }
  }
}

}  // namespace
}  // namespace adk::sandbox::exec
