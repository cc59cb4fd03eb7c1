#include "quillo/core/sessions/history_display.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testsupport/ok.h"

namespace quillo::core::sessions {
namespace {

store::EventRecord rec(std::string type, std::string data, std::string group = "g1") {
  return store::EventRecord{.Seq = 4, .EventType = std::move(type), .GroupID = std::move(group),
                            .MessageID = "m", .MessageStatus = 1, .CommentStatus = "c",
                            .Data = std::move(data), .CreatedAt = 1700000000123};
}

const std::string validError =
    R"({"v7code":10001,"result":"LLMError","msg":"model failed（10001）","hint":"try again","detail":"","group_id":"g9","create_time":1700000000999})";

TEST(HistoryDisplayTest, FailureRecordsBecomeTheLiveRunError) {
  std::vector<store::EventRecord> in = {
      rec("run.start", "{}"),
      rec("error", validError),
      rec("force.stop", R"({"id":"r","group_id":"g9","reason":"failed","error_code":"NoSuchCode"})"),
      rec("user.input", R"({"text":"hi"})"),
  };
  auto out = historyRecordsForDisplay("s1", in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[3], in[3]);

  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(out[i].EventType, "error");
    EXPECT_EQ(out[i].Seq, 4);
    EXPECT_EQ(out[i].GroupID, "g1");
    EXPECT_EQ(out[i].MessageID, "m");
    EXPECT_EQ(out[i].MessageStatus, 1);
    EXPECT_EQ(out[i].CommentStatus, "c");
    EXPECT_EQ(out[i].CreatedAt, in[i].CreatedAt);
    auto params = base::json::Parse(out[i].Data);
    ASSERT_OK(params) << out[i].Data;
    EXPECT_EQ((*params)["code"], "run_error");
    EXPECT_EQ((*params)["run_id"], "g1");  // the record's own group wins over its data's
    EXPECT_EQ((*params)["group_id"], "g1");
  }
  auto first = *base::json::Parse(out[1].Data);
  EXPECT_EQ(first["message"], "try again");
  EXPECT_EQ(first["create_time"], 1700000000999);
  EXPECT_EQ(first["details"]["v7code"], 10001);
  auto stopped = *base::json::Parse(out[2].Data);
  EXPECT_EQ(stopped["details"]["result"], "Unavailable");  // an unknown code shows the catalog's fallback
  EXPECT_EQ(stopped["create_time"], 1700000000123);       // no create_time of its own: the stored time
  EXPECT_EQ(in[1].EventType, "error");
  EXPECT_EQ(in[1].Data, validError);  // the argument is not changed
}

TEST(HistoryDisplayTest, RecordsThatCannotBeShownSoStayAsTheyAre) {
  const std::vector<store::EventRecord> kept = {
      rec("error", R"({"result":"X","msg":"m","group_id":"g"})"),              // no v7code
      rec("error", R"({"v7code":1,"result":"X","msg":"  ","group_id":"g"})"),  // blank msg
      rec("error", "not json"),
      rec("force.stop", R"({"id":"r","group_id":"g","reason":"x"})"),  // no error code
      rec("force.stop", R"({"id":"r","group_id":"g","reason":"x","error_code":""})"),
      rec("force.stop", R"({"id":5,"group_id":"g","reason":"x","error_code":"LLMError"})"),
      rec("force.stop", R"({"id":"r","reason":"x","error_code":"LLMError"})", ""),  // no group at all
      rec("Error", validError),
  };
  auto out = historyRecordsForDisplay("s1", kept);
  ASSERT_EQ(out.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(out[i], kept[i]) << i;

  // The data's group id stands in for a record without one.
  auto fromData = historyRecordsForDisplay("s1", {rec("force.stop", R"({"id":"r","group_id":"g7","reason":"x","error_code":"LLMError"})", "")});
  auto params = base::json::Parse(fromData[0].Data);
  ASSERT_OK(params);
  EXPECT_EQ((*params)["run_id"], "g7");
}

TEST(HistoryDisplayTest, CreateTimeComesFromTheDataWhenPositive) {
  EXPECT_EQ(recordCreateTime(rec("x", R"({"create_time":5})")), 5);
  EXPECT_EQ(recordCreateTime(rec("x", R"({"create_time":0})")), 1700000000123);
  EXPECT_EQ(recordCreateTime(rec("x", R"({"create_time":"5"})")), 1700000000123);
  EXPECT_EQ(recordCreateTime(rec("x", "[]")), 1700000000123);
}

}  // namespace
}  // namespace quillo::core::sessions
