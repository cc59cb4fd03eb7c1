#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/httpclient/dumper/dumper.h"
#include "rer-over/qvoclients/internal/orb/orb.h"
#include "rer-over/qvoclients/internal/orb/reply.h"
#include "rer-over/qvoclients/internal/unique_id/unique_id.h"

namespace rer_over::qvoclients::orb {

const base::Error ErrMaxResponseBytes = base::New("max response bytes must be positive");

namespace {

namespace httpclient = pkg::httpclient;

struct codeRow {
  int64_t code;
  int status;
  const char* errNo;
};

// The engine codes with their own status and error number; any other code is 500 "ORBError".
constexpr codeRow kCodes[] = {
    {400000002, 400, "InvalidArgument"},
    {400000003, 400, "InvalidArgument"},
    {400000004, 400, "InvalidArgument"},
    {400000007, 400, "InvalidArgument"},
    {400007003, 400, "FileTooLarge"},
    {400426008, 400, "FileTooLarge"},
    {400008009, 403, "FileNotExists"},
    {400008018, 400, "ParseFileFailed"},
    {500417001, 400, "ParseFileFailed"},
    {400426001, 403, "EmptyFileContent"},
    {400426005, 400, "TransactionOutOfLimit"},
    {400426015, 400, "EmptyTransaction"},
    {401000003, 401, "UserUnauthorized"},
    {401020001, 401, "UserUnauthorized"},
    {401001003, 401, "InvalidSession"},
    {403000001, 403, "PermissionDenied"},
    {403000004, 400, "AuditFailed"},
    {403008009, 403, "FileUploadNotFinished"},
    {403008014, 403, "SpaceFull"},
    {403008094, 403, "SpaceFull"},
    {403008095, 403, "SpaceFull"},
    {403020104, 403, "PrivilegeInsufficient"},
    {429000001, 429, "RateLimiter"},
    {499000001, 400, "ContextCanceled"},
    {500000004, 404, "InternalError"},
    {500426430, 403, "InvalidSlideCount"},
    {500426431, 403, "InvalidFileSize"},
    {500426432, 403, "InvalidSlideSize"},
    {500426433, 403, "EmptySlides"},
};

struct packageClients {
  std::mutex mu;
  bool transportInstalled = false;
  // A successful read of the current user is not worth a dump.
  httpclient::HTTPClientPtr dumping =
      httpclient::NewClient({.TransportWrapper = [](httpclient::TransportPtr t) {
        return httpclient::dumper::NewDumpRoundTripWithOptions(
            t, {httpclient::dumper::WithSkipRules(
                   {{.Method = "GET", .Path = "/v7/users/current", .StatusCodes = {200}}})});
      }});
  httpclient::HTTPClientPtr tracing = httpclient::NewClient({.OTelEnabled = true});
};

packageClients& clients() {
  static packageClients c;
  return c;
}

// addUploadIdentity adds the web client's identity, which the upload endpoints ask for. The
// request's own headers win over the credential's of the same name.
void addUploadIdentity(httputil::HTTPRequest& req) {
  req.AddHeader("X-Qvo-App-Name", pkg::encrypt::StdEncode("web-papyra"));
  req.AddHeader("X-Qvo-App-Version", "Q2hyb21lXzE1Mi4wLjAuMA==");
  req.AddHeader("User-Agent",
                "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Quillo "
                "Perch/1.3.12 Chrome/144.0.7559.236 Safari/537.36");
}

base::Error internalCoded(const std::string& bizStatus) {
  return errors::NewError(errors::Error(base::Error{}, "", bizStatus, "InternalError"));
}

std::string urlWithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

struct emptyBody final : base::ReadCloser {
  base::Result<size_t> Read(std::span<char>) override { return std::unexpected(base::ErrEOF); }
  base::Error Close() override { return {}; }
};

}  // namespace

std::optional<errors::Error> OrbHeader::Status() const {
  if (Code == 0 || Code == 20000000) return std::nullopt;
  int status = 500;
  const char* errNo = "ORBError";
  for (const auto& row : kCodes) {
    if (row.code == Code) {
      status = row.status;
      errNo = row.errNo;
      break;
    }
  }
  return errors::Error(base::Error{}, std::to_string(status), std::to_string(Code), errNo,
                       {{"code", Code}, {"msg", Msg}, {"more", More.empty() ? std::string("{}") : More}});
}

httpclient::HTTPClientPtr DumpingHTTPClient() { return clients().dumping; }
httpclient::HTTPClientPtr TracingHTTPClient() { return clients().tracing; }

base::Error SetTransport(httpclient::TransportPtr transport) {
  if (!transport) return base::New("orb: transport must not be nil");
  auto& c = clients();
  std::lock_guard g(c.mu);
  if (c.transportInstalled) {
    if (c.dumping->Transport == transport) return {};
    return base::New("orb: transport already set to a different value");
  }
  c.dumping->Transport = transport;
  c.tracing->Transport = transport;
  c.transportInstalled = true;
  return {};
}

base::Result<size_t> StringReadSeeker::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (pos_ >= s_.size()) return std::unexpected(base::ErrEOF);
  size_t n = std::min(buf.size(), s_.size() - pos_);
  std::copy_n(s_.data() + pos_, n, buf.data());
  pos_ += n;
  return n;
}

base::Result<std::shared_ptr<FileReadSeeker>> FileReadSeeker::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::Errorf("open %s: %w", path, base::Errno(errno)));
  return std::shared_ptr<FileReadSeeker>(new FileReadSeeker(fd));
}

FileReadSeeker::~FileReadSeeker() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> FileReadSeeker::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(base::ErrEOF);
    if (errno != EINTR) return std::unexpected(base::Errorf("read: %w", base::Errno(errno)));
  }
}

base::Error FileReadSeeker::SeekStart() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return base::Errorf("seek: %w", base::Errno(errno));
  return {};
}

namespace internal {

base::Error errInvalidArgument(const std::string& msg) {
  return errors::NewError(
      errors::Error(base::Error{}, "400", "InvalidArgument", "InvalidArgument", {{"msg", msg}}));
}

std::string getOriginByEndpoint(const std::string& endpoint) {
  auto u = base::ParseURL(endpoint);
  if (!u) return endpoint;
  return u->scheme + "://" + u->host;
}

base::Result<std::pair<int64_t, std::string>> sizeAndMD5(ReadSeeker& r) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1)
    return std::unexpected(base::New("md5: init failed"));
  std::vector<char> buf(256 * 1024);
  int64_t size = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return std::unexpected(n.error());
    }
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    size += static_cast<int64_t>(*n);
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  if (auto err = r.SeekStart()) return std::unexpected(err);
  return std::pair{size, pkg::encrypt::HexEncode(std::string_view(reinterpret_cast<char*>(sum), len))};
}

base::Result<std::string> PathSegment(std::string_view id) {
  if (id == "." || id == "..") return std::unexpected(base::Errorf("orb: %q is not a path segment", id));
  return base::PathEscape(id);
}

base::Result<std::vector<std::string>> Segments(const std::string& base,
                                                std::initializer_list<std::string_view> ids) {
  std::vector<std::string> out{base};
  for (auto id : ids) {
    auto seg = PathSegment(id);
    if (!seg) return std::unexpected(seg.error());
    out.push_back(std::move(*seg));
  }
  return out;
}

}  // namespace internal

ORBClient::ORBClient(OrbConfig config, ORBOptions opts)
    : config_(std::move(config)),
      credentialHosts_(std::move(opts.CredentialHosts)),
      clock_(opts.Clock),
      client_{.Client = opts.HTTPClient ? opts.HTTPClient : DumpingHTTPClient(), .Clock = opts.Clock},
      boundedClient_{.Client = opts.HTTPClient ? opts.HTTPClient : TracingHTTPClient(), .Clock = opts.Clock} {
  if (auto u = base::ParseURL(config_.BaseEndpoint); u && !u->host.empty())
    credentialHosts_.push_back(u->host);
}

bool ORBClient::credentialHost(const std::string& url) const {
  auto u = base::ParseURL(url);
  if (!u || u->host.empty()) return false;
  for (const auto& h : credentialHosts_) {
    if (base::EqualFold(h, u->host)) return true;
  }
  return false;
}

base::Result<std::optional<OrbFileInfoMeta>> ORBClient::getFileMeta(const base::Context& ctx,
                                                                    const Credential& cred,
                                                                    const std::string& fileID,
                                                                    int64_t limit) const {
  auto args = internal::Segments(config_.BaseEndpoint, {fileID});
  if (!args) return std::unexpected(args.error());
  httputil::HTTPRequest req("GET", "%s/v7/files/%s/meta", std::move(*args));
  req.Query({{"with_permission", {"true"}}})
      .AddOrigin(config_.BaseEndpoint)
      .WithMetricURL("GET_/v7/files/:file_id/meta");
  if (!config_.VeloUA.empty()) req.AddCookie("veloua", config_.VeloUA);
  auto meta = internal::Send<OrbFileInfoMeta>(limit > 0 ? boundedClient_ : client_, ctx, cred, req,
                                              "[GetFileMeta] failed:", limit);
  if (!meta) return meta;
  if (auto id = qvoclients::internal::unique_id::DecodeFileIDLinkIDCompatible(fileID); id && *meta)
    (*meta)->UniqueID = std::to_string(static_cast<int64_t>(id->ID));
  return meta;
}

base::Result<std::optional<OrbFileInfoMeta>> ORBClient::GetFileMeta(const base::Context& ctx,
                                                                    const Credential& cred,
                                                                    const std::string& fileID) const {
  return getFileMeta(ctx, cred, fileID, 0);
}

base::Result<std::optional<OrbFileInfoMeta>> ORBClient::GetFileMetaBounded(const base::Context& ctx,
                                                                           const Credential& cred,
                                                                           const std::string& fileID,
                                                                           int64_t maxResponseBytes) const {
  if (maxResponseBytes <= 0) return std::unexpected(ErrMaxResponseBytes);
  return getFileMeta(ctx, cred, fileID, maxResponseBytes);
}

base::Result<OrbFileInfoMeta> ORBClient::UploadFile(const base::Context& ctx, const Credential& cred,
                                                    const OrbUploadFileArgs& args) const {
  auto log = pkg::logs::WithContext(ctx);
  if (!args.Content) return std::unexpected(internalCoded("upload content is required"));
  auto sized = internal::sizeAndMD5(*args.Content);
  if (!sized) {
    log->WithError(sized.error())->Error("get file size and md5 failed:");
    return std::unexpected(internalCoded(sized.error().Text()));
  }
  const auto [size, md5] = *sized;

  OrbRequestUploadArgs up;
  up.DriveID = args.DriveID;
  up.ParentID = args.ParentID;
  up.Size = size;
  up.FileID = args.FileID;
  up.Hashes = {OrbFileHash{.Sum = md5, .Type = "md5"}};
  up.Method = "PUT";
  up.Name = args.Name;
  up.OnNameConflict = args.OnNameConflict;
  up.ParentPath = args.ParentPath;
  auto path = internal::Segments(config_.BaseEndpoint, {args.DriveID, args.ParentID});
  if (!path) return std::unexpected(path.error());
  httputil::HTTPRequest reqUp("POST", "%s/v7/drives/%s/files/%s/request_upload", *path);
  reqUp.SetJSON(base::record::Marshal(up))
      .AddOrigin(config_.BaseEndpoint)
      .WithMetricURL("POST_/v7/drives/:drive_id/files/:parent_id/request_upload");
  addUploadIdentity(reqUp);
  if (!config_.VeloUA.empty()) reqUp.AddCookie("veloua", config_.VeloUA);
  auto info =
      internal::Send<OrbFileRequestUploadResponse>(client_, ctx, cred, reqUp, "[RequestUpload] failed:");
  if (!info) {
    log->WithError(info.error())->Error("request upload info failed");
    return std::unexpected(info.error());
  }
  if (!*info || !(*info)->StoreRequest)
    return std::unexpected(internalCoded("request upload answered no store request"));

  const std::string& storeURL = (*info)->StoreRequest->URL;
  auto put = httpclient::NewStreamRequest(ctx, "PUT", storeURL, args.Content, size);
  if (!put) return std::unexpected(internalCoded(put.error().Text()));
  cred.AttachToRequest(*put);
  if (!config_.VeloUA.empty()) {
    std::string cookie = put->Headers.Get("Cookie");
    put->Headers.Set("Cookie", (cookie.empty() ? "" : cookie + "; ") + "veloua=" + config_.VeloUA);
  }
  put->Headers.Set("Content-Length", std::to_string(size));
  put->ContentLength = size;
  auto resp = client_.Client->Do(std::move(*put));
  if (!resp) return std::unexpected(resp.error());
  std::string body;
  if (resp->Body) {
    auto got = base::ReadAll(*resp->Body);
    (void)resp->Body->Close();  // the body is read; a close failure changes nothing
    if (!got) return std::unexpected(got.error());
    body = std::move(*got);
  }
  log->Debugf("upload url: %v, status: %v, response body: %v, response headers: %v",
              urlWithoutQuery(storeURL), resp->Status, body, resp->Headers.String());
  if (resp->StatusCode != 200 && resp->StatusCode != 204)
    return std::unexpected(
        internalCoded(base::Sprintf("upload failed, status: %s body: %s", resp->Status, body)));

  OrbCommitUploadArgs commit;
  commit.DriveID = args.DriveID;
  commit.ParentID = args.ParentID;
  commit.UploadID = (*info)->UploadID;
  httputil::HTTPRequest reqCommit("POST", "%s/v7/drives/%s/files/%s/commit_upload", std::move(*path));
  reqCommit.SetJSON(base::record::Marshal(commit))
      .AddOrigin(config_.BaseEndpoint)
      .WithMetricURL("POST_/v7/drives/:drive_id/files/:parent_id/commit_upload");
  addUploadIdentity(reqCommit);
  if (!config_.VeloUA.empty()) reqCommit.AddCookie("veloua", config_.VeloUA);
  auto stored = internal::Send<OrbFileInfoMeta>(client_, ctx, cred, reqCommit, "[CommitUpload] failed:");
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(internalCoded("commit upload answered no metadata"));
  return std::move(**stored);
}

base::Result<std::optional<OrbDownloadFileResponse>> ORBClient::DownloadURL(
    const base::Context& ctx, const Credential& cred, const OrbDownloadURLArgs& args) const {
  auto path = internal::Segments(config_.BaseEndpoint, {args.DriveID, args.FileID});
  if (!path) return std::unexpected(path.error());
  httputil::HTTPRequest req("GET", "%s/v7/drives/%s/files/%s/download", std::move(*path));
  if (args.WithHash) req.Query({{"with_hash", {"true"}}});
  if (args.Internal) req.Query({{"internal", {"true"}}});
  req.AddOrigin(config_.BaseEndpoint).WithMetricURL("GET_/v7/drives/:drive_id/files/:file_id/download");
  return internal::Send<OrbDownloadFileResponse>(client_, ctx, cred, req, "[DownloadURL] failed:");
}

base::Result<std::unique_ptr<base::ReadCloser>> ORBClient::DownloadFile(
    const base::Context& ctx, const Credential* cred, const std::string& url,
    const httpclient::HTTPClientPtr& via) const {
  auto req = httpclient::NewRequest(ctx, "GET", url);
  if (!req) return std::unexpected(req.error());
  // The caller's session goes only to the services it belongs to, never to any address a reply named.
  if (cred && credentialHost(url)) cred->AttachToRequest(*req);
  auto resp = via->Do(std::move(*req));
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode != 200) {
    if (resp->Body) (void)resp->Body->Close();  // the answer is an error either way
    return std::unexpected(
        errors::NewError(errors::Error(base::Error{}, std::to_string(resp->StatusCode), "download_failed",
                                       errors::ErrNoForStatus(resp->StatusCode))));
  }
  if (!resp->Body) return std::unique_ptr<base::ReadCloser>(std::make_unique<emptyBody>());
  return std::move(resp->Body);
}

base::Result<std::string> ORBClient::Download(const base::Context& ctx, const Credential* cred,
                                              const std::string& url) const {
  auto log = pkg::logs::WithContext(ctx);
  auto body = DownloadFile(ctx, cred, url, client_.Client);
  if (!body) {
    log->WithError(body.error())->Error("download failed.");
    return std::unexpected(body.error());
  }
  auto data = base::ReadAll(**body);
  (void)(*body)->Close();  // read to the end already
  if (!data) {
    log->WithError(data.error())->Error("read data failed.");
    return std::unexpected(data.error());
  }
  return std::move(*data);
}

base::Result<std::optional<OrbFileInfoMeta>> ORBClient::Rename(const base::Context& ctx,
                                                               const Credential& cred,
                                                               const OrbRenameArgs& args) const {
  auto path = internal::Segments(config_.BaseEndpoint, {args.DriveID, args.FileID});
  if (!path) return std::unexpected(path.error());
  httputil::HTTPRequest req("POST", "%s/v7/drives/%s/files/%s/rename", std::move(*path));
  req.SetJSON(base::record::Marshal(args))
      .AddOrigin(config_.BaseEndpoint)
      .WithMetricURL("POST_/v7/drives/:drive_id/files/:file_id/rename");
  return internal::Send<OrbFileInfoMeta>(client_, ctx, cred, req, "[Rename] failed:");
}

base::Error ORBClient::DeleteFile(const base::Context& ctx, const Credential& cred,
                                  const std::string& driveID, const std::string& fileID) const {
  auto path = internal::Segments(config_.BaseEndpoint, {driveID, fileID});
  if (!path) return path.error();
  httputil::HTTPRequest req("POST", "%s/v7/drives/%s/files/%s/delete", std::move(*path));
  req.AddOrigin(internal::getOriginByEndpoint(config_.BaseEndpoint))
      .AddHeader("X-Forwarded-For", cred.GetXForwardedFor())
      .AddHeader("X-User-IP", cred.GetXUserIP())
      .WithMetricURL("POST_/v7/drives/files/delete");
  auto got = internal::Send<internal::NoData>(client_, ctx, cred, req, "[DeleteFile] failed:");
  return got ? base::Error{} : got.error();
}

namespace {
struct deptPath {
  std::string AbsPath;
  static constexpr std::string_view kRecordName = "deptPath";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("abs_path", s.AbsPath);
  }
};
struct userDepts {
  std::vector<deptPath> Depts;
  static constexpr std::string_view kRecordName = "userDepts";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("depts", s.Depts);
  }
};
}  // namespace

base::Result<std::vector<std::string>> ORBClient::GetUserDeptPaths(const base::Context& ctx,
                                                                   const Credential& cred,
                                                                   const std::string& userID) const {
  auto path = internal::Segments(config_.BaseEndpoint, {userID});
  if (!path) return std::unexpected(path.error());
  httputil::HTTPRequest req("GET", "%s/v7/users/%s", std::move(*path));
  req.AddOrigin(config_.BaseEndpoint).WithMetricURL("GET_/v7/users/:user_id");
  auto got = internal::Send<userDepts>(client_, ctx, cred, req, "");
  if (!got) return std::unexpected(got.error());
  std::vector<std::string> out;
  if (*got) {
    for (auto& d : (*got)->Depts) {
      if (!d.AbsPath.empty()) out.push_back(std::move(d.AbsPath));
    }
  }
  return out;
}

}  // namespace rer_over::qvoclients::orb
