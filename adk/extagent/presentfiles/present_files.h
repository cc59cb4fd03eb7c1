// The files an answer presents: local paths, file and sandbox links and cloud-document links found
// in the Markdown of a final answer, listed once each with a display name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/records.h"

namespace adk::extagent::common {

// DefaultCloudDocumentHost is the registrable domain of cloud-document links ("https://<host>/l/<id>"
// and its subdomains).
inline constexpr std::string_view DefaultCloudDocumentHost = "velodocs.cn";

struct PresentFilesItem {
  std::string Name;
  std::string Ref;
  friend bool operator==(const PresentFilesItem&, const PresentFilesItem&) = default;
  static constexpr std::string_view kRecordName = "PresentFilesItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("ref", s.Ref);
  }
};

// PresentFilesPayload is the payload of "c_present_files" components.
struct PresentFilesPayload {
  std::vector<PresentFilesItem> Items;
  static constexpr std::string_view kRecordName = "PresentFilesPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("items", s.Items);
  }
};

struct PresentFilesOptions {
  // AcceptAnyRef lists every non-empty link target, without the reference and directory checks.
  bool AcceptAnyRef = false;
  // KeepPreviewableImages lists images the client previews inline like other links.
  bool KeepPreviewableImages = false;
  // AllowDirectories lists references to directories too.
  bool AllowDirectories = false;
  std::string CloudDocumentHost = std::string(DefaultCloudDocumentHost);
};

// ParseMarkdownPresentFiles lists the present-file references of an answer (CommonMark, no
// extensions); text in code is never scanned.
std::vector<PresentFilesItem> ParseMarkdownPresentFiles(std::string_view markdown);
std::vector<PresentFilesItem> ParseMarkdownPresentFilesWithOptions(std::string_view markdown,
                                                                   const PresentFilesOptions& opts);

}  // namespace adk::extagent::common
