// The reply records of the engine (header plus "data") and the request steps every operation
// shares. Package-internal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/qvoclients/internal/orb/orb.h"

namespace rer_over::qvoclients::orb::internal {

// wireReply is the decoded body: the header members and "data".
template <class D>
struct wireReply {
  int64_t Code = 0;
  std::string Msg;
  std::string More;
  std::optional<D> Data;
  static constexpr std::string_view kRecordName = "OrbReply";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("msg", s.Msg);
    v("more", s.More, base::record::AnyObject);
    v("data", s.Data);
  }
};

template <class D>
struct DataReply final : httputil::JSONReply {
  OrbHeader Header;
  std::optional<D> Data;
  base::Error DecodeJSON(std::string_view raw) override {
    wireReply<D> w;
    if (auto err = base::record::Unmarshal(raw, w)) return err;
    Header = {.Code = w.Code, .Msg = std::move(w.Msg), .More = std::move(w.More)};
    Data = std::move(w.Data);
    return {};
  }
  std::optional<errors::Error> Status() const override { return Header.Status(); }
};

// noData is the data of a reply read for its header only.
struct NoData {
  static constexpr std::string_view kRecordName = "NoData";
  template <class S, class V>
  static void Fields(S&, V&) {}
};

// Send runs Do with the reply's parser (bounded when limit > 0) and returns the reply's data; a
// failure is logged with label (when not empty) and returned.
template <class D>
base::Result<std::optional<D>> Send(const httputil::HTTPClient& c, const base::Context& ctx,
                                    const Credential& cred, httputil::HTTPRequest& req,
                                    std::string_view label, int64_t limit = 0) {
  DataReply<D> reply;
  auto opt =
      limit > 0 ? httputil::WithBoundedJSONDecodeParser(reply, limit) : httputil::WithJSONDecodeParser(reply);
  if (auto err = c.Do(ctx, cred, req, {opt})) {
    if (!label.empty()) pkg::logs::WithContext(ctx)->Errorf("%s %v", label, err);
    return std::unexpected(err);
  }
  return std::move(reply.Data);
}

// CodedInternal is {500, bizStatus, "InternalError"} around err.
inline base::Error CodedInternal(base::Error err, const std::string& bizStatus) {
  return errors::NewError(errors::Error(std::move(err), "500", bizStatus, "InternalError"));
}

// Segments escapes every id as one path segment, after the base endpoint.
base::Result<std::vector<std::string>> Segments(const std::string& base,
                                                std::initializer_list<std::string_view> ids);

}  // namespace rer_over::qvoclients::orb::internal
