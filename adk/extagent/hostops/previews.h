// The preview family of host operations (family.h says what a family is): a workspace file
// rendered to an image; its records, and the family's executor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adk/extagent/hostops/family.h"
#include "adk/extagent/hostops/operation_records.h"

namespace adk::extagent::common {

// ---- the records

// RenderFilePreviewParams name a workspace file and how to render its preview; an option left
// out takes the host's default.
struct RenderFilePreviewParams {
  std::string Path;
  std::string URL;     // previews are of local files: a URL is refused
  std::string Format;  // "jpeg" (or "jpg"), else PNG
  std::optional<bool> FullPage;
  std::optional<double> DeviceScaleFactor;
  std::optional<int64_t> Quality, Width, Height, MaxHeight, MaxEdge;
};

// RenderFilePreviewResult is the preview image: standard Base64, its MIME type and byte count.
struct RenderFilePreviewResult : BaseResult {
  std::string Base64;
  std::string MimeType;
  int64_t Bytes = 0;

  static constexpr std::string_view kRecordName = "RenderFilePreviewResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("base64", s.Base64, base::record::OmitEmpty);
    v("mime_type", s.MimeType, base::record::OmitEmpty);
    v("bytes", s.Bytes, base::record::OmitEmpty);
  }
};

// ---- the operations

struct RenderFilePreviewOp : HostOperation<RenderFilePreviewParams, RenderFilePreviewResult, PreviewExecutor> {
  static constexpr std::string_view Kind = "render_file_preview";
};

// QUILLO_PREVIEW_OPERATIONS(X) names every operation of the family, X(Op) for each.
#define QUILLO_PREVIEW_OPERATIONS(X) X(RenderFilePreviewOp)
using PreviewOperations = QUILLO_OPERATION_LIST(QUILLO_PREVIEW_OPERATIONS);

class PreviewExecutor : public Executor<PreviewOperations> {};

}  // namespace adk::extagent::common
