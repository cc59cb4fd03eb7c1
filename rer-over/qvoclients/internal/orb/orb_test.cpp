#include "rer-over/qvoclients/internal/orb/orb.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "rer-over/pkg/httpclient/test_server.h"
#include "rer-over/pkg/metrics/api/recording.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace rer_over::qvoclients::orb {
namespace {

namespace pmetrics = ::rer_over::pkg::metrics::api;
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// parseMetrics installs the recording metrics backend for this test program once.
pmetrics::RecordingFactory& parseMetrics() {
  static pmetrics::RecordingFactory* b = [] {
    auto backend = std::make_shared<pmetrics::RecordingFactory>();
    EXPECT_OK(pmetrics::SetBackend(backend));
    return backend.get();  // the registry keeps it for the life of the process
  }();
  return *b;
}

// parseObservations are the observations of the parse-duration histogram, without their values.
std::vector<std::string> parseObservations() {
  std::vector<std::string> out;
  for (const auto& line : parseMetrics().Take()) {
    if (!line.starts_with("latency cc_async_parse_files_duration_seconds ")) continue;
    out.push_back(line.substr(line.find('{')));
  }
  return out;
}

const errors::Error& coded(const base::Error& err) {
  static const errors::Error none;
  const auto* c = base::As<errors::Error>(err);
  EXPECT_NE(c, nullptr) << err.Text();
  return c ? *c : none;
}

std::string envelope(std::string data, int64_t code = 0) {
  return "{\"code\":" + std::to_string(code) + ",\"msg\":\"m\",\"more\":{\"k\":1},\"data\":" + data + "}";
}

// engine is the fake document engine (and storage) on 127.0.0.1: every request is recorded and
// answered by the handler of its path, else by the default handler.
class OrbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parseMetrics().Take();
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard g(mu_);
        seen_.push_back(req);
        auto it = handlers_.find(req.path);
        h = it != handlers_.end() ? it->second : fallback_;
      }
      if (h) h(req, res);
    };
    server_.srv().Get(".*", handle);
    server_.srv().Post(".*", handle);
    server_.srv().Put(".*", handle);
    server_.Start();
  }

  void on(const std::string& path, Handler h) {
    std::lock_guard g(mu_);
    handlers_[path] = std::move(h);
  }
  void answer(const std::string& path, std::string body, int status = 200) {
    on(path, [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  std::vector<httplib::Request> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }
  std::vector<httplib::Request> seenAt(const std::string& path) {
    std::vector<httplib::Request> out;
    for (auto& r : seen())
      if (r.path == path) out.push_back(r);
    return out;
  }
  ORBClient client(const base::Clock* clock = nullptr) {
    return ORBClient({.BaseEndpoint = server_.URL(""), .VeloUA = "ua1"}, {.Clock = clock});
  }

  pkg::httpclient::testing::LocalServer server_;
  base::Context ctx = base::Context::Background();
  credentials::CredentialPtr cred =
      credentials::NewCredential(std::make_shared<credentials::VeloSid>("sid1"), "zh",
                                 {.XForwardedFor = "1.1.1.1", .XUserIP = "2.2.2.2"});
  std::mutex mu_;
  std::vector<httplib::Request> seen_;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
};

// runWithClock runs fn on a task and moves the fake clock a second at a time whenever fn waits on
// it with `timers` timers (a parse task: its deadline and its tick; an export job: its tick).
template <class F>
void runWithClock(base::FakeClock& clock, size_t timers, F fn) {
  std::atomic<bool> done = false;
  std::jthread worker([&] {
    fn();
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + testsupport::kWaitBound;
  while (!done && std::chrono::steady_clock::now() < until) {
    if (clock.BlockUntilWaiters(timers, std::chrono::milliseconds(20)))
      clock.Advance(std::chrono::seconds(1));
  }
}

TEST(OrbHeaderStatus, EngineCodesMapOntoCodedErrors) {
  struct Case {
    int64_t code;
    std::string status, errNo;
  } cases[] = {{401001003, "401", "InvalidSession"}, {500000004, "404", "InternalError"},
               {400000005, "500", "ORBError"},       {400008009, "403", "FileNotExists"},
               {403000004, "400", "AuditFailed"},    {499000001, "400", "ContextCanceled"},
               {500426433, "403", "EmptySlides"},    {-1, "500", "ORBError"}};
  for (int64_t ok : {0, 20000000}) EXPECT_FALSE(OrbHeader{.Code = ok}.Status()) << ok;
  for (const auto& c : cases) {
    auto st = OrbHeader{.Code = c.code, .Msg = "bad", .More = R"({"a":1})"}.Status();
    ASSERT_TRUE(st) << c.code;
    EXPECT_EQ(st->HTTPStatus, c.status) << c.code;
    EXPECT_EQ(st->ErrNo, c.errNo) << c.code;
    EXPECT_EQ(st->BizStatus, std::to_string(c.code));
    EXPECT_EQ(st->Detail, (errors::DetailMap{{"code", c.code}, {"msg", "bad"}, {"more", R"({"a":1})"}}));
  }
}

TEST(OrbOrigin, IsSchemeAndHostOfTheEndpoint) {
  EXPECT_EQ(internal::getOriginByEndpoint("https://engine.test:8443/api"), "https://engine.test:8443");
  EXPECT_EQ(internal::getOriginByEndpoint("engine.test/api"), "://");
  EXPECT_EQ(internal::getOriginByEndpoint("http://[::1"), "http://[::1");
}

TEST(OrbQuery, ContentQueryAsksForDefaultRevisionsUntilATaskIsPolled) {
  OrbGetFileContentArgs args{
      .Format = "plain", .IncludeElements = {"para", "table"}, .RevisionShowMode = "mine"};
  EXPECT_EQ(args.ToURLValues(), (credentials::QueryValues{{"format", {"plain"}},
                                                          {"include_elements", {"para,table"}},
                                                          {"revision_show_mode", {"mine", "default"}}}));
  args.TaskID = "t1";
  args.TaskDuration = 300;
  args.FastMode = true;
  EXPECT_EQ(args.ToURLValues(), (credentials::QueryValues{{"format", {"plain"}},
                                                          {"include_elements", {"para,table"}},
                                                          {"task_duration", {"300"}},
                                                          {"revision_show_mode", {"mine"}},
                                                          {"task_id", {"t1"}},
                                                          {"fast_mode", {"true"}}}));
  EXPECT_EQ((OrbListDrivesArgs{.Sources = {"special", "private"}}.ToURLValues()),
            (credentials::QueryValues{{"allotee_type", {""}},
                                      {"page_size", {"0"}},
                                      {"with_ext_attrs", {"true"}},
                                      {"sources", {"special", "private"}}}));
}

TEST_F(OrbTest, FileMetaIsReadWithTheCallersSessionAndTheRealStatusReplacesTheMappedOne) {
  answer("/v7/files/abc/meta",
         envelope(R"({"id":"abc","name":"a.docx","unique_id":"u","permission":{"download":true}})"));
  auto meta = client().GetFileMeta(ctx, *cred, "abc");
  ASSERT_OK(meta);
  ASSERT_TRUE(*meta);
  EXPECT_EQ((*meta)->Name, "a.docx");
  EXPECT_EQ((*meta)->UniqueID, "u") << "an id that does not decode keeps the engine's value";
  EXPECT_TRUE((*meta)->Permission->Download);
  auto sent = seenAt("/v7/files/abc/meta");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].get_param_value("with_permission"), "true");
  EXPECT_EQ(sent[0].get_header_value("Origin"), server_.URL(""));
  const std::string cookie = sent[0].get_header_value("Cookie");
  EXPECT_NE(cookie.find("velo_sid=sid1"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("veloua=ua1"), std::string::npos) << cookie;

  answer("/v7/files/gone/meta", envelope("null", 500000004), 200);
  auto gone = client().GetFileMeta(ctx, *cred, "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(coded(gone.error()).HTTPStatus, "200");
  EXPECT_EQ(coded(gone.error()).ErrNo, "InternalError");
  EXPECT_EQ(coded(gone.error()).BizStatus, "500000004");
  answer("/v7/files/odd/meta", envelope("null", 400000005), 502);
  auto odd = client().GetFileMeta(ctx, *cred, "odd");
  ASSERT_FALSE(odd);
  EXPECT_EQ(coded(odd.error()).HTTPStatus, "502");
  EXPECT_EQ(coded(odd.error()).ErrNo, "ORBError");
  EXPECT_EQ(coded(odd.error()).BizStatus, "400000005");
}

TEST_F(OrbTest, IdsTravelAsOneEscapedSegmentAndDotSegmentsAreRefused) {
  answer("/v7/files/a%2Fb c/meta", envelope("{}"));
  fallback_ = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(envelope("{}"), "application/json");
  };
  EXPECT_OK(client().GetFileMeta(ctx, *cred, "a/b c"));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].target, "/v7/files/a%2Fb%20c/meta?with_permission=true");
  for (const std::string bad : {"..", "."}) {
    EXPECT_FALSE(client().GetFileMeta(ctx, *cred, bad)) << bad;
    EXPECT_FALSE(client().DownloadURL(ctx, *cred, {.DriveID = "d", .FileID = bad})) << bad;
  }
  EXPECT_EQ(seen().size(), 1u) << "nothing sent for a dot segment";
}

TEST_F(OrbTest, BoundedCallsRefuseALimitBelowOneWithoutSending) {
  OrbGetFileContentArgs args{.DriveID = "d", .FileID = "f"};
  std::vector<base::Error> errs{
      client().GetFileMetaBounded(ctx, *cred, "f", 0).error(),
      client().GetFileContentBounded(ctx, *cred, args, -1).error(),
      client().GetFileContentV2Bounded(ctx, *cred, args, 0).error(),
      client().GetFileContentWithAccessTokenBounded(ctx, *cred, args, nullptr, 0).error()};
  for (const auto& err : errs) EXPECT_EQ(err.Text(), "max response bytes must be positive");
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(parseObservations().empty());
}

TEST_F(OrbTest, BoundedMetadataLargerThanTheLimitEndsTheContentCall) {
  answer("/v7/files/f/meta", envelope(R"({"name":")" + std::string(200, 'x') + R"("})"));
  OrbGetFileContentArgs args{.DriveID = "d", .FileID = "f", .UseSyncMode = true};
  auto got = client().GetFileContentWithAccessTokenBounded(ctx, *cred, args, nullptr, 64);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), httputil::ErrResponseBodyTooLarge)) << got.error().Text();
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(OrbTest, UploadStreamsTheFileToStorageAndCommitsIt) {
  answer("/v7/drives/d1/files/p1/request_upload",
         envelope(R"({"upload_id":"u1","store_request":{"method":"POST","url":")" +
                  server_.URL("/store/obj?sig=s") + R"("}})"));
  answer("/store/obj", "", 204);
  answer("/v7/drives/d1/files/p1/commit_upload", envelope(R"({"id":"f9","name":"a.txt"})"));
  OrbUploadFileArgs args{.DriveID = "d1",
                         .ParentID = "p1",
                         .Name = "a.txt",
                         .Content = std::make_shared<StringReadSeeker>("hello world")};
  auto stored = client().UploadFile(ctx, *cred, args);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->ID, "f9");

  auto up = seenAt("/v7/drives/d1/files/p1/request_upload");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(
      up[0].body,
      R"({"size":11,"file_id":"","hashes":[{"sum":"5eb63bbbe01eeed093cb22bb8f5acdc3","type":"md5"}],)"
      R"("internal":false,"method":"PUT","name":"a.txt","on_name_conflict":"","parent_path":null,"upload_scene":""})");
  EXPECT_EQ(up[0].get_header_value("X-Qvo-App-Name"), "d2ViLXBhcHlyYQ==");
  EXPECT_EQ(up[0].get_header_value("X-Qvo-App-Version"), "Q2hyb21lXzE1Mi4wLjAuMA==");
  EXPECT_NE(up[0].get_header_value("User-Agent").find("Quillo Perch/1.3.12"), std::string::npos);
  EXPECT_NE(up[0].get_header_value("Cookie").find("velo_sid=sid1"), std::string::npos);

  auto put = seenAt("/store/obj");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].method, "PUT") << "the store request's method is not used";
  EXPECT_EQ(put[0].body, "hello world");
  EXPECT_EQ(put[0].get_header_value("Content-Length"), "11");
  EXPECT_NE(put[0].get_header_value("Cookie").find("velo_sid=sid1"), std::string::npos);
  EXPECT_NE(put[0].get_header_value("Cookie").find("veloua=ua1"), std::string::npos);
  EXPECT_FALSE(put[0].has_header("X-Qvo-App-Name")) << "storage gets the caller's own credential";
  auto commit = seenAt("/v7/drives/d1/files/p1/commit_upload");
  ASSERT_EQ(commit.size(), 1u);
  EXPECT_EQ(commit[0].body, R"({"upload_id":"u1"})");
}

TEST_F(OrbTest, AnUploadThatStorageDidNotTakeIsNotCommitted) {
  answer("/v7/drives/d1/files/p1/request_upload",
         envelope(R"({"upload_id":"u1","store_request":{"url":")" + server_.URL("/store/obj") + R"("}})"));
  on("/store/obj", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("nope", "text/plain");
  });
  OrbUploadFileArgs args{
      .DriveID = "d1", .ParentID = "p1", .Content = std::make_shared<StringReadSeeker>("x")};
  auto stored = client().UploadFile(ctx, *cred, args);
  ASSERT_FALSE(stored);
  EXPECT_EQ(coded(stored.error()).BizStatus, "upload failed, status: 201 Created body: nope");
  EXPECT_EQ(coded(stored.error()).ErrNo, "InternalError");
  EXPECT_EQ(coded(stored.error()).HTTPStatus, "");
  EXPECT_TRUE(seenAt("/v7/drives/d1/files/p1/commit_upload").empty());
}

TEST_F(OrbTest, ParseTaskIsPolledEverySecondUntilItSucceeds) {
  base::FakeClock clock;
  std::atomic<int> polls = 0;
  on("/v7/drives/d/files/f/content", [&](const httplib::Request& req, httplib::Response& res) {
    std::string status = "running";
    if (req.has_param("task_id") && ++polls == 3) status = "success";
    res.set_content(envelope(R"({"task_id":"t1","task_status":")" + status + R"(","plain":"text"})"),
                    "application/json");
  });
  OrbGetFileContentArgs args{.DriveID = "d", .FileID = "f", .OfficeType = "doc", .RevisionShowMode = "mine"};
  base::Result<OrbFileContent> got = std::unexpected(base::New("not run"));
  const base::Time start = clock.Now();
  base::Time end;
  runWithClock(clock, 2, [&] {
    got = client(&clock).GetFileContentV2(ctx, *cred, args);
    end = clock.Now();
  });
  ASSERT_OK(got);
  EXPECT_EQ(got->Plain, "text");
  EXPECT_EQ(end - start, std::chrono::seconds(3));
  auto sent = seenAt("/v7/drives/d/files/f/content");
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.get_param_value("mode"), "async");
    EXPECT_EQ(r.get_param_value("task_duration"), "300");
    EXPECT_EQ(r.get_header_value("X-User-Ip"), "2.2.2.2");
  }
  EXPECT_FALSE(sent[0].has_param("task_id"));
  EXPECT_EQ(sent[0].get_param_value_count("revision_show_mode"), 2u);
  EXPECT_EQ(sent[3].get_param_value("task_id"), "t1");
  EXPECT_EQ(sent[3].get_param_value_count("revision_show_mode"), 1u);
  EXPECT_EQ(parseObservations(), (std::vector<std::string>{"{doc,OK}"}));
}

TEST_F(OrbTest, ParseTaskEndsAtItsDeadlineOrOnAStatusItDoesNotKnow) {
  struct Case {
    std::string status;
    std::string wantBiz;  // empty: the deadline
    std::string wantCode;
  } cases[] = {{"running", "", ""},
               {"", "Unknown Task Status", "InternalError"},
               {"paused", "Unknown Task Status", "InternalError"},
               {"failed", "Async Parse File Content Failed", "InternalError"}};
  for (const auto& c : cases) {
    answer("/v7/drives/d/files/f/content",
           envelope(R"({"task_id":"t1","task_status":")" + c.status + R"("})"));
    base::FakeClock clock;
    OrbGetFileContentArgs args{.DriveID = "d", .FileID = "f", .OfficeType = "xls"};
    base::Result<OrbFileContent> got = std::unexpected(base::New("not run"));
    const base::Time start = clock.Now();
    base::Time end;
    runWithClock(clock, 2, [&] {
      got = client(&clock).GetFileContentV2(ctx, *cred, args);
      end = clock.Now();
    });
    ASSERT_FALSE(got) << c.status;
    auto obs = parseObservations();
    ASSERT_EQ(obs.size(), 1u) << c.status;
    if (c.wantBiz.empty()) {
      EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded)) << got.error().Text();
      EXPECT_EQ(end - start, std::chrono::seconds(300));
      EXPECT_TRUE(obs[0].starts_with("{xls,")) << obs[0];
    } else {
      EXPECT_EQ(coded(got.error()).BizStatus, c.wantBiz) << c.status;
      EXPECT_EQ(coded(got.error()).HTTPStatus, "500");
      EXPECT_EQ(obs[0], "{xls," + c.wantCode + "}");
    }
  }
}

TEST_F(OrbTest, WithoutDownloadPermissionTheContentIsReadWithAnAccessToken) {
  answer("/v7/files/f/meta", envelope(R"({"permission":{"download":false}})"));
  answer("/v7/longtask/drives/d/files/f/content", envelope(R"({"plain":"p"})"));
  struct Case {
    GetAccessTokenFunc token;
    bool wantToken;
  } cases[] = {
      {[](const base::Context&) -> base::Result<std::string> { return "tok"; }, true},
      {[](const base::Context&) -> base::Result<std::string> { return std::unexpected(base::New("no")); },
       false}};
  for (const auto& c : cases) {
    OrbGetFileContentArgs args{.DriveID = "d", .FileID = "f", .UseSyncMode = true};
    auto got = client().GetFileContentWithAccessToken(ctx, *cred, args, c.token);
    ASSERT_OK(got);
    EXPECT_EQ((*got)->Plain, "p");
    auto sent = seenAt("/v7/longtask/drives/d/files/f/content");
    ASSERT_FALSE(sent.empty());
    const auto& last = sent.back();
    EXPECT_EQ(last.get_header_value("X-Qvo-Accesstoken"), c.wantToken ? "Bearer tok" : "");
    EXPECT_EQ(last.get_header_value("Cookie").find("velo_sid=sid1") != std::string::npos, !c.wantToken);
    EXPECT_EQ(last.get_header_value("X-Forwarded-For"), "1.1.1.1");
  }
}

TEST_F(OrbTest, ExportSendsItsDefaultsAndDecodesHTML) {
  answer("/v7/longtask/exporter/export_file_content", envelope(R"({"plain":"p"})"));
  OrbExportFileContentArgs args;
  auto got = client().ExportFileContent(ctx, *cred, args);
  ASSERT_OK(got);
  auto sent = seenAt("/v7/longtask/exporter/export_file_content");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get_file_value("format").content, "qdc");
  EXPECT_EQ(sent[0].get_file_value("include_elements").content, "all");
  EXPECT_EQ(sent[0].get_file_value("filename").content, ".");
  EXPECT_EQ(sent[0].get_file_value("convert_options").content, R"({"revision_show_mode":"default"})");
  EXPECT_FALSE(sent[0].has_file("form_file"));
  EXPECT_TRUE(sent[0].get_header_value("Content-Type").starts_with("multipart/form-data; boundary="));

  answer("/v7/longtask/exporter/export_file_content", envelope(R"({"html":"PGI+aGk8L2I+"})"));
  OrbExportFileContentArgs html{
      .FileName = "dir/a.docx", .FileContent = std::make_shared<base::StringReader>("DOC"), .Format = "html"};
  got = client().ExportFileContent(ctx, *cred, html);
  ASSERT_OK(got);
  EXPECT_EQ((*got)->HTML, "<b>hi</b>");
  EXPECT_EQ((*got)->DstFormat, "html");
  sent = seenAt("/v7/longtask/exporter/export_file_content");
  EXPECT_EQ(sent.back().get_file_value("form_file").content, "DOC");
  EXPECT_EQ(sent.back().get_file_value("form_file").filename, "dir/a.docx");
  EXPECT_EQ(sent.back().get_file_value("filename").content, "a.docx");

  answer("/v7/longtask/exporter/export_file_content", envelope(R"({"html":"not base64!"})"));
  OrbExportFileContentArgs bad{.Format = "html"};
  got = client().ExportFileContent(ctx, *cred, bad);
  ASSERT_FALSE(got);
  EXPECT_EQ(coded(got.error()).BizStatus, "base64 Decode Failed");
  EXPECT_EQ(coded(got.error()).ErrNo, "InternalError");
}

TEST_F(OrbTest, AnExportJobIsPolledUntilItFinishes) {
  answer("/v7/coop/asyn_export/create_job", envelope(R"({"task_id":"t9"})"));
  std::atomic<int> queries = 0;
  on("/v7/coop/asyn_export/t9/query_job", [&](const httplib::Request&, httplib::Response& res) {
    const bool done = ++queries == 3;
    res.set_content(done ? R"({"code":0,"status":"finished","data":{"markdown":"# md"}})"
                         : R"({"code":0,"status":"processing"})",
                    "application/json");
  });
  base::FakeClock clock;
  OrbAsyncExportArgs args{.URL = "https://files.test/a.pdf",
                          .FormFile = std::make_shared<base::StringReader>("PDF"),
                          .OpenArgs = OrbOpenArgs{.Password = "secret"},
                          .ConvertOptions = OrbConvertOptions{.FigureDpi = 0},
                          .URLs = {"u1", "u2"},
                          .OfficeType = "pdf"};
  base::Result<std::optional<OrbFileContent>> got = std::unexpected(base::New("not run"));
  runWithClock(clock, 1, [&] { got = client(&clock).ExportFileContentAsync(ctx, *cred, args); });
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Markdown, "# md");
  EXPECT_EQ(queries.load(), 3);
  auto create = seenAt("/v7/coop/asyn_export/create_job");
  ASSERT_EQ(create.size(), 1u);
  const auto& form = create[0];
  EXPECT_EQ(form.get_file_value("form_file").content, "PDF");
  EXPECT_FALSE(form.has_file("url")) << "a file wins over a source address";
  EXPECT_EQ(form.get_file_value("format").content, "qdc");
  EXPECT_EQ(form.get_file_value("include_elements").content, "all");
  EXPECT_EQ(form.get_file_value("open_args").content, R"({"password":"secret"})");
  EXPECT_EQ(form.get_file_value("convert_options").content, "{}");
  EXPECT_EQ(form.get_file_value("urls").content, R"(["u1","u2"])");
  EXPECT_FALSE(form.has_file("vshow_convert_options"));
  EXPECT_FALSE(form.has_file("url_expire"));
  EXPECT_EQ(parseObservations(), (std::vector<std::string>{"{pdf,OK}"}));
}

TEST_F(OrbTest, DownloadHandsBackOnlyA200AndTheSessionOnlyToKnownHosts) {
  answer("/files/ok", "DATA");
  answer("/files/denied", "no", 403);
  auto c = client();
  EXPECT_EQ(c.Download(ctx, cred.get(), server_.URL("/files/ok")).value(), "DATA");
  auto denied = c.Download(ctx, cred.get(), server_.URL("/files/denied"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(coded(denied.error()).BizStatus, "download_failed");
  EXPECT_EQ(coded(denied.error()).ErrNo, "PermissionDenied");
  EXPECT_EQ(coded(denied.error()).HTTPStatus, "403");
  // The same server under another host name is another host.
  const std::string elsewhere = "http://localhost:" + std::to_string(server_.port()) + "/files/ok";
  EXPECT_EQ(c.Download(ctx, cred.get(), elsewhere).value(), "DATA");
  auto sent = seenAt("/files/ok");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].get_header_value("Cookie").find("velo_sid=sid1"), std::string::npos);
  EXPECT_FALSE(sent[1].has_header("Cookie"));
}

TEST_F(OrbTest, CommentsClampTheirPageSizeAndNeedAFileID) {
  answer("/v7/documents/f/content_comments", envelope(R"({"comments":[{"ctime":5}]})"));
  for (auto [size, want] : {std::pair{0, "1"}, {500, "100"}, {20, "20"}}) {
    auto got = client().ListContentComments(ctx, *cred, " f ", size, "");
    ASSERT_OK(got);
    EXPECT_EQ(got->Comments.size(), 1u);
    EXPECT_EQ(seen().back().get_param_value("page_size"), want);
    EXPECT_FALSE(seen().back().has_param("page_token"));
  }
  const size_t before = seen().size();
  auto blank = client().ListContentComments(ctx, *cred, "  ", 10, "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(coded(blank.error()).HTTPStatus, "400");
  EXPECT_EQ(coded(blank.error()).Detail, (errors::DetailMap{{"msg", "fileID is required"}}));
  EXPECT_EQ(seen().size(), before);
}

TEST_F(OrbTest, DepartmentPathsLeaveOutEmptyOnes) {
  answer("/v7/users/u1", envelope(R"({"depts":[{"abs_path":"/a"},{"abs_path":""},{"abs_path":"/b"}]})"));
  EXPECT_EQ(client().GetUserDeptPaths(ctx, *cred, "u1").value(), (std::vector<std::string>{"/a", "/b"}));
}

// Runs last in its shard's order of declaration; the installed transport is a working one, so the
// tests after it in the same process still reach the fake engine.
TEST(OrbSetTransport, TakesOneTransportOnce) {
  EXPECT_EQ(SetTransport(nullptr).Text(), "orb: transport must not be nil");
  auto first = pkg::httpclient::NewPlatformTransport({});
  auto other = pkg::httpclient::NewPlatformTransport({});
  ASSERT_OK(SetTransport(first));
  ASSERT_OK(SetTransport(first)) << "the same transport again";
  EXPECT_EQ(SetTransport(other).Text(), "orb: transport already set to a different value");
  EXPECT_EQ(DumpingHTTPClient()->Transport, first);
  EXPECT_EQ(TracingHTTPClient()->Transport, first);
}

}  // namespace
}  // namespace rer_over::qvoclients::orb
