// Published phase-2 revisions: what the memory looked like when a consolidation was published.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "quillo/memory/records.h"

namespace quillo::memory {

// Decode errors name the package's records "memory.X".
constexpr std::string_view JSONRecordPackage(const void*) { return "memory"; }

struct publishedPage {
  std::string Path;
  std::string Title;
  std::string Summary;
  std::string Content;
  friend bool operator==(const publishedPage&, const publishedPage&) = default;
  static constexpr std::string_view kRecordName = "publishedPage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("title", s.Title);
    v("summary", s.Summary, base::record::OmitEmpty);
    v("content", s.Content);
  }
};

struct publishedSource {
  publishedPage Page;
  friend bool operator==(const publishedSource&, const publishedSource&) = default;
  static constexpr std::string_view kRecordName = "publishedSource";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("page", s.Page);
  }
};

// PublishRevision is one published consolidation. Its summary is kept beside the stored payload,
// which holds the id and the inventory.
struct PublishRevision {
  std::string ID;
  std::string Summary;  // the shared core summary as published
  std::vector<publishedSource> Inventory;
  friend bool operator==(const PublishRevision&, const PublishRevision&) = default;
};

// SnapshotPublication is a published workspace snapshot: its baseline files.
struct SnapshotFile {
  std::string Path;
  std::string Content;
};
struct SnapshotPublication {
  std::vector<SnapshotFile> BaselineFiles;
};

// Phase2Result is the outcome of a consolidation; the consolidation fills it, the job manager and
// the published revision read it.
struct Phase2Result {
  bool NoDiff = false;
  bool Consolidated = false;  // the workspace changed
  std::vector<std::string> SelectedSessionIDs;
  std::vector<Stage1Output> SelectedOutputs;  // the stage-1 outputs consolidated
  std::string InputFingerprint;
  std::string PublishedDigest;  // empty when nothing was published
  base::Error Error;            // the consolidation's failure; none on success
  std::optional<SnapshotPublication> Publication;
};

// publishedRevision is the revision a consolidation claimed at inputWatermark published; none when
// it published nothing.
std::optional<PublishRevision> publishedRevision(const Phase2Result& result, std::string_view inputWatermark);

}  // namespace quillo::memory
