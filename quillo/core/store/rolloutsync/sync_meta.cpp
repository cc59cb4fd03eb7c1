// Reading and writing the sync record as the peers' decoder and encoder do.
#include "quillo/core/store/rolloutsync/sync_meta.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"

namespace quillo::core::store::rolloutsync::internal {

namespace {

bool metaKeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

base::Error metaTypeError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  std::string what(base::json::KindName(v));
  if (v.is_number()) what = "number " + base::json::Marshal(v);
  return base::New(base::json::MismatchText("syncMeta." + std::string(field), type, what));
}

base::Error metaInt(const nlohmann::json& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return metaTypeError(v, field, "int64");
    out = v.get<int64_t>();
    return {};
  }
  return metaTypeError(v, field, "int64");
}

base::Error metaList(const nlohmann::json& v, std::string_view field, std::vector<int64_t>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return metaTypeError(v, field, "array");
  std::vector<int64_t> list;
  for (const auto& e : v) {
    int64_t n = 0;
    if (auto err = metaInt(e, field, n)) return err;
    list.push_back(n);
  }
  out = std::move(list);
  return {};
}

void writeMetaList(base::json::Writer& w, std::string_view key, const std::vector<int64_t>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (int64_t g : list) w.Int(g);
  w.EndArray();
}

}  // namespace

base::Result<syncMeta> DecodeSyncMeta(std::string_view raw) {
  syncMeta m;
  if (raw.empty()) return m;
  auto doc = base::json::Parse(raw);
  if (!doc) return std::unexpected(base::Errorf("parse meta.json sync state: %w", doc.error()));
  if (doc->is_null()) return m;
  if (!doc->is_object()) {
    return std::unexpected(
        base::Errorf("parse meta.json sync state: %w",
                     base::New(base::json::MismatchText("syncMeta", "object", base::json::KindName(*doc)))));
  }
  base::Error err;
  for (const auto& [key, v] : doc->items()) {
    if (metaKeyIs(key, "last_synced_group"))
      err = metaInt(v, "last_synced_group", m.LastSyncedGroup);
    else if (metaKeyIs(key, "head_group"))
      err = metaInt(v, "head_group", m.HeadGroup);
    else if (metaKeyIs(key, "attempts"))
      err = metaInt(v, "attempts", m.Attempts);
    else if (metaKeyIs(key, "next_retry_at"))
      err = metaInt(v, "next_retry_at", m.NextRetryAt);
    else if (metaKeyIs(key, "synced_drops"))
      err = metaList(v, "synced_drops", m.SyncedDrops);
    else if (metaKeyIs(key, "synced_file_drops"))
      err = metaList(v, "synced_file_drops", m.SyncedFileDrops);
    else if (metaKeyIs(key, "file_drop_attempts"))
      err = metaInt(v, "file_drop_attempts", m.FileDropAttempts);
    else if (metaKeyIs(key, "backfilled"))
      err = metaList(v, "backfilled", m.Backfilled);
    if (err) return std::unexpected(base::Errorf("parse meta.json sync state: %w", err));
  }
  return m;
}

std::string EncodeSyncMeta(const syncMeta& m) {
  base::json::Writer w;
  w.BeginObject().Key("last_synced_group").Int(m.LastSyncedGroup);
  if (m.HeadGroup != 0) w.Key("head_group").Int(m.HeadGroup);
  if (m.Attempts != 0) w.Key("attempts").Int(m.Attempts);
  if (m.NextRetryAt != 0) w.Key("next_retry_at").Int(m.NextRetryAt);
  writeMetaList(w, "synced_drops", m.SyncedDrops);
  writeMetaList(w, "synced_file_drops", m.SyncedFileDrops);
  if (m.FileDropAttempts != 0) w.Key("file_drop_attempts").Int(m.FileDropAttempts);
  writeMetaList(w, "backfilled", m.Backfilled);
  w.EndObject();
  return w.Take();
}

}  // namespace quillo::core::store::rolloutsync::internal
