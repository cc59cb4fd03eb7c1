#include <ctime>

#include "base/url.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/qvoclients/httputil/httputil.h"

namespace rer_over::qvoclients::httputil {

namespace internal {

std::string HTTPDate(base::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Names written out so that the machine's locale cannot change them.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace internal

namespace {

// contentDigest covers the body when there is one (also an empty one), else the request URI.
std::string contentDigest(const HTTPRequest& req) {
  namespace encrypt = ::rer_over::pkg::encrypt;
  if (req.Body()) return encrypt::HexEncode(encrypt::MD5(*req.Body()));
  auto u = base::ParseURL(req.URL());
  if (!u) return encrypt::HexEncode(encrypt::MD5(""));
  std::string uri = u->EscapedPath();
  if (uri.empty()) uri = "/";
  if (u->force_query || !u->raw_query.empty()) uri += "?" + u->raw_query;
  return encrypt::HexEncode(encrypt::MD5(uri));
}

}  // namespace

VELO2::VELO2(Getter accessKey, Getter secretKey, const base::Clock* clock)
    : accessKey_(accessKey ? std::move(accessKey) : Getter([] { return std::string(); })),
      secretKey_(secretKey ? std::move(secretKey) : Getter([] { return std::string(); })),
      clock_(clock ? clock : &base::RealClock()) {}

void VELO2::Sign(HTTPRequest& req) const {
  namespace encrypt = ::rer_over::pkg::encrypt;
  const std::string contentType = req.Header().Get("Content-Type");
  const std::string date = internal::HTTPDate(clock_->Now());
  req.Header().Set("Date", date);
  const std::string digest = contentDigest(req);
  req.Header().Set("Content-Md5", digest);
  const std::string accessKey = accessKey_();
  const std::string signature = encrypt::HexEncode(encrypt::SHA1(secretKey_() + digest + contentType + date));
  req.Header().Set("Authorization", "VELO-2:" + accessKey + ":" + signature);
  req.Header().Set("Access-Id", accessKey);
}

std::shared_ptr<const VELO2> NewVELO2Signer(Getter accessKey, Getter secretKey, const base::Clock* clock) {
  return std::make_shared<const VELO2>(std::move(accessKey), std::move(secretKey), clock);
}

}  // namespace rer_over::qvoclients::httputil
