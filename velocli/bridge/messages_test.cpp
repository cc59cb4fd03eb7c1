#include "velocli/bridge/messages.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "velocli/testing/fake_suite.h"

namespace velocli::bridge {
namespace {

TEST(BridgeResponseRead, ReadsEachVariantWhereverTypeStands) {
  auto init = ParseResponse(R"({"type":"response.init","anything":[1,{"x":null}]})");
  ASSERT_OK(init);
  EXPECT_TRUE(std::holds_alternative<ResponseInit>(*init));

  auto last = ParseResponse(R"({"error_message":"boom","type":"response.error"})");
  ASSERT_OK(last);
  const auto& e = std::get<ResponseError>(*last);
  EXPECT_EQ(e.error_code, 0);
  EXPECT_EQ(e.error_message, "boom");

  auto auth = ParseResponse(R"({"type":"response.error","error_code":-100})");
  ASSERT_OK(auth);
  EXPECT_EQ(std::get<ResponseError>(*auth).error_code, -100);
  EXPECT_FALSE(std::get<ResponseError>(*auth).error_message);

  auto bare = ParseResponse(R"({"type":"response.run.done"})");
  ASSERT_OK(bare);
  const auto& d = std::get<ResponseRunDone>(*bare);
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_FALSE(d.stdout_ || d.output || d.stderr_);

  auto nullStdout = ParseResponse(R"({"type":"response.run.done","stdout":null,"output":"o","exit_code":3})");
  ASSERT_OK(nullStdout);
  const auto& n = std::get<ResponseRunDone>(*nullStdout);
  EXPECT_FALSE(n.stdout_);
  EXPECT_EQ(n.output, "o");
  EXPECT_EQ(n.exit_code, 3);

  auto both = ParseResponse(R"({"type":"response.run.stream","data":"d","output":"o"})");
  ASSERT_OK(both);
  EXPECT_EQ(std::get<ResponseRunStream>(*both).data, "d");
  EXPECT_EQ(std::get<ResponseRunStream>(*both).output, "o");

  auto log = ParseResponse(" {\"type\":\"response.log\",\"message\":\"\\u00e9\",\"x\":1,\"x\":\"again\"} ");
  ASSERT_OK(log);
  EXPECT_EQ(std::get<ResponseLog>(*log).message, "\xc3\xa9") << "an unknown key may even repeat";
}

TEST(BridgeResponseRead, RefusesWhatCannotBeOneReply) {
  const char* refused[] = {
      R"({"type":"Response.Init"})",
      R"({"type":"response.done"})",
      R"({"type":null})",
      R"({"type":5})",
      R"({"message":"no type"})",
      R"({"type":"response.init","type":"response.init"})",
      R"({"type":"response.error","error_code":1,"error_code":2})",
      R"({"type":"response.log","message":"a","message":"b"})",
      R"({"type":"response.error","error_code":2147483648})",
      R"({"type":"response.error","error_code":1.5})",
      R"({"type":"response.run.done","exit_code":null})",
      R"({"type":"response.run.done","exit_code":"0"})",
      R"({"type":"response.log","message":7})",
      R"({"type":"response.run.done","stderr":{}})",
      R"({"type":"response.init"} trailing)",
      R"({"type":"response.init"}{})",
      R"({"type":"response.init")",
      R"(["response.init"])",
  };
  for (const char* text : refused) {
    auto got = ParseResponse(text);
    EXPECT_FALSE(got) << text;
  }
  auto twice = ParseResponse(R"({"type":"response.error","error_code":1,"error_code":2})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "decode response.error.error_code: the field is given twice");
}

TEST(BridgeRequestWrite, RequestsAreCompactLinesInDeclaredKeyOrder) {
  InitRequest noProof;
  noProof.seq = 1;
  EXPECT_EQ(Encode(noProof).value(), "{\"type\":\"request.init\",\"seq\":1,\"config\":{}}\n");
  InitRequest withProof;
  withProof.seq = 4294967295u;
  withProof.config.auth = cliauth::AuthProof{.nonce = "n", .blob = "b"};
  EXPECT_EQ(Encode(withProof).value(),
            "{\"type\":\"request.init\",\"seq\":4294967295,\"config\":{\"auth\":{\"nonce\":\"n\",\"blob\":"
            "\"b\"}}}\n");

  RunRequest bare{.seq = 2, .request_id = "id", .command = "veloheadlessjscli", .input = "a.docx"};
  EXPECT_EQ(Encode(bare).value(),
            "{\"type\":\"request.run\",\"seq\":2,\"request_id\":\"id\",\"command\":\"veloheadlessjscli\","
            "\"input\":\"a.docx\",\"timeout\":120}\n");
  RunRequest full = bare;
  full.output = "";
  full.args = "{ \"script\" : \"x\\ny\" ,\n \"n\": [1, 2] }";
  EXPECT_EQ(
      Encode(full).value(),
      "{\"type\":\"request.run\",\"seq\":2,\"request_id\":\"id\",\"command\":\"veloheadlessjscli\","
      "\"input\":\"a.docx\",\"timeout\":120,\"output\":\"\",\"args\":{\"script\":\"x\\ny\",\"n\":[1,2]}}\n")
      << "an empty output is still an output; args keep their members, compacted onto the line";
  RunRequest bad = bare;
  bad.args = "{not json";
  EXPECT_FALSE(Encode(bad)) << "args that are no JSON value cannot be written";
}

TEST(BridgeRequestWrite, TheHandshakeCarriesAProofOnlyWithAKey) {
  testsupport::TempDir dir;
  testsupport::ScopedEnvSet env;
  env.Set("XDG_CONFIG_HOME", dir.Join("xdg"));
  env.Set("HOME", dir.Join("home"));
  if (cliauth::ProofKeyText()) GTEST_SKIP() << "this build has a proof key of its own";
  EXPECT_FALSE(InitRequest::New(1).config.auth);
  const std::string shortKey = base::fs::Join({dir.Join("xdg"), "velocli", "proof-key"});
  ASSERT_OK(base::fs::MkdirPrivate(base::fs::Dir(shortKey)));
  ASSERT_OK(base::fs::WriteSecretFile(shortKey, rer_over::pkg::encrypt::StdEncode(std::string(31, 'k'))));
  EXPECT_EQ(Encode(InitRequest::New(1)).value(), "{\"type\":\"request.init\",\"seq\":1,\"config\":{}}\n")
      << "a key that is not 32 bytes proves nothing";
  ASSERT_OK(testing::WriteProofKey(dir.Join("xdg"), testing::NewProofKey()));
  auto init = InitRequest::New(9);
  EXPECT_EQ(init.seq, 9u);
  ASSERT_TRUE(init.config.auth);
  EXPECT_EQ(init.config.auth->nonce.size(), 16u);
  EXPECT_EQ(init.config.auth->blob.size(), 36u);
}

// Escaped a few bytes at a time, a text gives the bytes it gives escaped whole, wherever its pieces
// end: in a character of two, three or four bytes, in U+2028 (escaped by the peers' form alone),
// in invalid UTF-8 (a lone lead byte, a truncated character, a run of stray continuation bytes),
// and with pieces shorter than a character.
TEST(StringInPieces, TheJoinedPiecesAreTheTextEscapedWhole) {
  const std::string texts[] = {
      "",
      "plain",
      "a\"b\\\n\r\t\b\f\x01<&>",
      "\u00e9\u20ac\U0001F600\u2028\u2029x\u00e9",
      "\xff\xc3!\xe2\x80!\xf0\x9f\x98!\x80\x80\x80\x80\x80\x80z\xed\xa0\x80\xc0\xaf",
      "\U0001F600\U0001F600\U0001F600",
      "\x80\x80\x80\x80\x80\x80\x80\x80",
  };
  for (const auto escape : {base::json::Escaping::Peers, base::json::Escaping::Minimal}) {
    for (const auto& text : texts) {
      std::string whole;
      base::json::AppendString(whole, text, escape);
      for (size_t piece = 1; piece <= 9; ++piece) {
        std::string joined;
        size_t writes = 0;
        ASSERT_OK(WriteStringInPieces(text, escape, piece, [&](std::string_view p) {
          joined += p;
          ++writes;
          return base::Error();
        }));
        EXPECT_EQ(joined, whole) << "piece " << piece << " of " << base::json::Quote(text);
        EXPECT_GE(writes, text.size() / (piece + 3)) << "written in pieces";
      }
    }
  }
}

TEST(StringInPieces, TheFirstFailedWriteEndsIt) {
  size_t writes = 0;
  const base::Error err = WriteStringInPieces(
      "abcdef", base::json::Escaping::Peers, 2,
      [&](std::string_view) { return ++writes == 2 ? base::New("pipe closed") : base::Error(); });
  EXPECT_EQ(err.Text(), "pipe closed");
  EXPECT_EQ(writes, 2u);
}

}  // namespace
}  // namespace velocli::bridge
