// Zip archives made and read in memory, for the tests and benchmarks of skill archives.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <vector>

namespace adk::sandbox::exec::testing {

struct ZipEntry {
  std::string name, content;
  bool link = false;  // stored as a symbolic link
};

// MakeZip writes the entries as an archive (Deflate unless store is set); "" when libzip fails.
inline std::string MakeZip(const std::vector<ZipEntry>& entries, bool store = false) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = buf ? zip_open_from_source(buf, ZIP_TRUNCATE, &err) : nullptr;
  if (!za) return {};
  zip_source_keep(buf);
  for (const auto& e : entries) {
    const zip_int64_t i =
        zip_file_add(za, e.name.c_str(), zip_source_buffer(za, e.content.data(), e.content.size(), 0), ZIP_FL_ENC_UTF_8);
    if (i < 0) continue;
    if (store) zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
    if (e.link) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16);
  }
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_close(za) == 0 && zip_source_open(buf) == 0) {
    if (zip_source_stat(buf, &st) == 0) {
      out.resize(st.size);
      if (zip_source_read(buf, out.data(), st.size) != static_cast<zip_int64_t>(st.size)) out.clear();
    }
    zip_source_close(buf);
  }
  zip_source_free(buf);
  return out;
}

// ZipNames lists the entry names of an archive; empty for no archive.
inline std::vector<std::string> ZipNames(const std::string& bytes) {
  std::vector<std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za) {
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.emplace_back(zip_get_name(za, i, 0));
  zip_discard(za);
  return out;
}

}  // namespace adk::sandbox::exec::testing
