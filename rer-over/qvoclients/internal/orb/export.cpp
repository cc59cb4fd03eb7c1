#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/qvoclients/internal/orb/orb.h"
#include "rer-over/qvoclients/internal/orb/reply.h"

namespace rer_over::qvoclients::orb {

namespace {

// pathBase is the last element of a slash-separated path: "." for empty text, "/" for slashes only.
std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  if (auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

std::string quoteEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// multipartWriter builds a form in memory, as the forms are small apart from an uploaded file.
class multipartWriter {
 public:
  static base::Result<multipartWriter> New() {
    auto rnd = pkg::encrypt::RandomBytes(30);
    if (!rnd) return std::unexpected(rnd.error());
    return multipartWriter(pkg::encrypt::HexEncode(*rnd));
  }
  void beginPart(std::string_view header) {
    body_ += "--" + boundary_ + "\r\n" + std::string(header) + "\r\n\r\n";
  }
  base::Error file(std::string_view name, std::string_view fileName, base::Reader& content,
                   const base::Context& ctx) {
    beginPart("Content-Disposition: form-data; name=\"" + quoteEscape(name) + "\"; filename=\"" +
              quoteEscape(fileName) + "\"\r\nContent-Type: application/octet-stream");
    auto data = base::ReadAll(content);
    if (!data) {
      pkg::logs::WithContext(ctx)->WithError(data.error())->Errorf("copy failed: filename: %v", fileName);
      return data.error();
    }
    body_ += *data;
    body_ += "\r\n";
    return {};
  }
  base::Error field(const base::Context&, std::string_view name, std::string_view value) {
    beginPart("Content-Disposition: form-data; name=\"" + quoteEscape(name) + "\"");
    body_ += value;
    body_ += "\r\n";
    return {};
  }
  internal::ExportForm close() {
    body_ += "--" + boundary_ + "--\r\n";
    return {.ContentType = "multipart/form-data; boundary=" + boundary_, .Body = std::move(body_)};
  }

 private:
  explicit multipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}
  std::string boundary_;
  std::string body_;
};

struct exportOptionArgs {
  std::string RevisionShowMode;
  static constexpr std::string_view kRecordName = "OrbExportFileContentOptionArgs";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("revision_show_mode", s.RevisionShowMode);
  }
};

// createFormField writes one text field; a failure names the field, never its value (it may hold a
// document's password).
base::Error createFormField(const base::Context& ctx, multipartWriter& w, std::string_view name,
                            std::string_view value) {
  if (auto err = w.field(ctx, name, value)) {
    pkg::logs::WithContext(ctx)->Errorf("write form field failed: field: %v, err: %v", name, err);
    return err;
  }
  return {};
}

template <class T>
base::Error jsonField(const base::Context& ctx, multipartWriter& w, std::string_view name,
                      const std::optional<T>& v) {
  if (!v) return {};
  auto encoded = base::record::Marshal(*v);
  if (!encoded) {
    pkg::logs::WithContext(ctx)->Errorf("add form field failed: field: %v, err: %v", name, encoded.error());
    return encoded.error();
  }
  return createFormField(ctx, w, name, *encoded);
}

}  // namespace

base::Error OrbFileContent::DecodeToHTML(std::string_view format) {
  if (format != "html") return {};
  auto decoded = pkg::encrypt::StdDecode(HTML);
  if (!decoded) return internal::CodedInternal(decoded.error(), "base64 Decode Failed");
  DstFormat = "html";
  HTML = std::move(*decoded);
  return {};
}

namespace internal {

base::Result<ExportForm> formField(const base::Context& ctx, OrbExportFileContentArgs& args) {
  auto w = multipartWriter::New();
  if (!w) return std::unexpected(w.error());
  if (args.FileContent) {
    if (auto err = w->file("form_file", args.FileName, *args.FileContent, ctx)) return std::unexpected(err);
  }
  auto opts = base::record::Marshal(exportOptionArgs{.RevisionShowMode = args.RevisionShowMode});
  if (!opts) return std::unexpected(opts.error());
  for (auto [name, value] : {std::pair<std::string_view, std::string>{"format", args.Format},
                             {"include_elements", base::Join(args.IncludeElements, ",")},
                             {"filename", pathBase(args.FileName)},
                             {"convert_options", *opts}}) {
    if (auto err = createFormField(ctx, *w, name, value)) return std::unexpected(err);
  }
  return w->close();
}

base::Result<ExportForm> formField(const base::Context& ctx, OrbAsyncExportArgs& args) {
  auto w = multipartWriter::New();
  if (!w) return std::unexpected(w.error());
  auto field = [&](std::string_view name, std::string_view value) {
    return createFormField(ctx, *w, name, value);
  };
  if (args.FormFile) {
    if (auto err = w->file("form_file", args.FileName, *args.FormFile, ctx)) return std::unexpected(err);
  } else if (!args.URL.empty()) {
    if (auto err = field("url", args.URL)) return std::unexpected(err);
  }
  if (auto err = field("format", args.Format)) return std::unexpected(err);
  if (auto err = field("filename", pathBase(args.FileName))) return std::unexpected(err);
  if (!args.FileID.empty()) {
    if (auto err = field("file_id", args.FileID)) return std::unexpected(err);
  }
  if (!args.IncludeElements.empty()) {
    if (auto err = field("include_elements", args.IncludeElements)) return std::unexpected(err);
  }
  if (auto err = jsonField(ctx, *w, "open_args", args.OpenArgs)) return std::unexpected(err);
  if (auto err = jsonField(ctx, *w, "convert_options", args.ConvertOptions)) return std::unexpected(err);
  if (auto err = jsonField(ctx, *w, "vshow_convert_options", args.VshowConvertOptions))
    return std::unexpected(err);
  if (auto err = jsonField(ctx, *w, "pdf_convert_options", args.PdfConvertOptions))
    return std::unexpected(err);
  if (args.EnableMultiThreading) {
    if (auto err = field("enable_multi_threading", "true")) return std::unexpected(err);
  }
  if (!args.TaskDuration.empty()) {
    if (auto err = field("task_duration", args.TaskDuration)) return std::unexpected(err);
  }
  if (!args.URLs.empty()) {
    auto urls = base::record::Marshal(args.URLs);
    if (!urls) return std::unexpected(urls.error());
    if (auto err = field("urls", *urls)) return std::unexpected(err);
  }
  if (auto err = jsonField(ctx, *w, "cache_param", args.CacheParam)) return std::unexpected(err);
  if (!args.ReturnMode.empty()) {
    if (auto err = field("return_mode", args.ReturnMode)) return std::unexpected(err);
  }
  if (args.URLExpire > 0) {
    if (auto err = field("url_expire", std::to_string(args.URLExpire))) return std::unexpected(err);
  }
  return w->close();
}

}  // namespace internal

base::Result<std::optional<OrbFileContent>> ORBClient::ExportFileContent(
    const base::Context& ctx, const Credential& cred, OrbExportFileContentArgs& args) const {
  auto log = pkg::logs::WithContext(ctx);
  if (args.Format.empty()) args.Format = "qdc";
  if (args.RevisionShowMode.empty()) args.RevisionShowMode = "default";
  if (args.IncludeElements.empty()) args.IncludeElements = {"all"};
  auto form = internal::formField(ctx, args);
  if (!form) {
    log->WithError(form.error())->Errorf("create form field failed: filename: %v", args.FileName);
    return std::unexpected(form.error());
  }
  httputil::HTTPRequest req("POST", "%s/v7/longtask/exporter/export_file_content", {config_.BaseEndpoint});
  req.AddRawBody(std::move(form->Body))
      .AddHeader("Content-Type", form->ContentType)
      .AddOrigin(internal::getOriginByEndpoint(config_.BaseEndpoint))
      .WithMetricURL(args.OfficeType + "_/api/v7/longtask/exporter/export_file_content");
  auto got = internal::Send<OrbFileContent>(client_, ctx, cred, req, "[ExportFileContent] failed");
  if (!got) return got;
  if (*got) {
    if (auto err = (*got)->DecodeToHTML(args.Format)) {
      log->WithError(err)->Error("base64 decode html failed");
      return std::unexpected(err);
    }
  }
  return got;
}

base::Result<std::optional<OrbAsyncFileResponse>> ORBClient::CreateExportAsyncJob(
    const base::Context& ctx, const Credential& cred, OrbAsyncExportArgs& args) const {
  if (args.Format.empty()) args.Format = "qdc";
  if (args.IncludeElements.empty()) args.IncludeElements = "all";
  auto form = internal::formField(ctx, args);
  if (!form) {
    pkg::logs::WithContext(ctx)
        ->WithError(form.error())
        ->Errorf("create form field failed: filename: %v", args.FileName);
    return std::unexpected(form.error());
  }
  httputil::HTTPRequest req("POST", "%s/v7/coop/asyn_export/create_job", {config_.BaseEndpoint});
  req.AddRawBody(std::move(form->Body))
      .AddHeader("Content-Type", form->ContentType)
      .AddOrigin(internal::getOriginByEndpoint(config_.BaseEndpoint))
      .WithMetricURL(args.OfficeType + "_/v7/coop/asyn_export/create_job");
  return internal::Send<OrbAsyncFileResponse>(client_, ctx, cred, req, "[CreateExportAsyncJob] failed");
}

namespace {
struct jobQueryReply final : httputil::JSONReply {
  struct wire {
    int64_t Code = 0;
    std::string Msg, More, Status;
    std::optional<OrbFileContent> Data;
    static constexpr std::string_view kRecordName = "OrbAsyncJobQueryResponse";
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("code", s.Code);
      v("msg", s.Msg);
      v("more", s.More, base::record::AnyObject);
      v("status", s.Status);
      v("data", s.Data);
    }
  } w;
  base::Error DecodeJSON(std::string_view raw) override { return base::record::Unmarshal(raw, w); }
  std::optional<errors::Error> Status() const override {
    return OrbHeader{.Code = w.Code, .Msg = w.Msg, .More = w.More}.Status();
  }
};
}  // namespace

base::Result<OrbAsyncJobQueryResponse> ORBClient::QueryExportAsyncJob(const base::Context& ctx,
                                                                      const Credential& cred,
                                                                      const std::string& taskID,
                                                                      const std::string& officeType,
                                                                      const std::string& format) const {
  auto log = pkg::logs::WithContext(ctx);
  auto path = internal::Segments(config_.BaseEndpoint, {taskID});
  if (!path) return std::unexpected(path.error());
  httputil::HTTPRequest req("GET", "%s/v7/coop/asyn_export/%s/query_job", std::move(*path));
  req.AddOrigin(internal::getOriginByEndpoint(config_.BaseEndpoint))
      .WithMetricURL(officeType.empty() ? "/v7/coop/asyn_export/:task_id/query_job"
                                        : officeType + "_/v7/coop/asyn_export/:task_id/query_job");
  jobQueryReply reply;
  if (auto err = client_.Do(ctx, cred, req, {httputil::WithJSONDecodeParser(reply)})) {
    log->WithError(err)->Errorf("[QueryExportAsyncJob] failed, taskID: %s", taskID);
    return std::unexpected(err);
  }
  OrbAsyncJobQueryResponse out{.JobStatus = std::move(reply.w.Status), .Data = std::move(reply.w.Data)};
  if (out.JobStatus == "finished" && out.Data) {
    if (auto err = out.Data->DecodeToHTML(format)) {
      log->WithError(err)->Error("base64 decode html failed");
      return std::unexpected(err);
    }
  }
  return out;
}

base::Result<std::optional<OrbFileContent>> ORBClient::ExportFileContentAsync(
    const base::Context& ctx, const Credential& cred, OrbAsyncExportArgs& args) const {
  auto log = pkg::logs::WithContext(ctx);
  const base::Time start = clock().Now();
  auto observe = [&](const std::string& code) {
    httputil::CollectAsyncParseFilesDuration(clock().Now() - start, args.OfficeType, code);
  };
  auto job = CreateExportAsyncJob(ctx, cred, args);
  if (!job) {
    observe(errors::ParseError(job.error()).Code());
    log->WithError(job.error())->Error("[ExportFileContentAsync] create async job failed");
    return std::unexpected(job.error());
  }
  if (!*job) {
    observe("InternalError");
    return std::unexpected(
        internal::CodedInternal(base::New("export job answered no task"), "Async Job Failed"));
  }
  const std::string taskID = (*job)->TaskID;
  for (int64_t tick = 0;;) {
    if (auto err = pollWait(ctx, start, tick)) {
      observe(errors::ParseError(err).Code());
      log->WithError(err)->Error("[ExportFileContentAsync] context cancelled");
      return std::unexpected(err);
    }
    auto got = QueryExportAsyncJob(ctx, cred, taskID, args.OfficeType, args.Format);
    if (!got) {
      observe(errors::ParseError(got.error()).Code());
      log->WithError(got.error())->Errorf("[ExportFileContentAsync] query job failed, taskID: %s", taskID);
      return std::unexpected(got.error());
    }
    if (got->JobStatus == "processing") continue;
    if (got->JobStatus == "finished") {
      observe("OK");
      return std::move(got->Data);
    }
    observe("InternalError");
    if (got->JobStatus == "failed") {
      log->Errorf("[ExportFileContentAsync] job failed, taskID: %s", taskID);
      return std::unexpected(internal::CodedInternal(base::New("async job failed"), "Async Job Failed"));
    }
    log->WithFields({"job_status", got->JobStatus})
        ->Errorf("[ExportFileContentAsync] unknown job status, taskID: %s", taskID);
    return std::unexpected(internal::CodedInternal(base::Errorf("unknown job status: %s", got->JobStatus),
                                                   "Unknown Job Status"));
  }
}

}  // namespace rer_over::qvoclients::orb
