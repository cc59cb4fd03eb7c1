#include "papyra-cli/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include "base/fmt.h"

namespace papyra_cli::archive {
namespace {

struct archiveLibrary {
  void* handle = nullptr;
  base::Error err;
#define PAPYRA_ARCHIVE_FN(name) decltype(&::name) name = nullptr;
  PAPYRA_ARCHIVE_FN(archive_read_new)
  PAPYRA_ARCHIVE_FN(archive_read_support_filter_gzip)
  PAPYRA_ARCHIVE_FN(archive_read_support_format_tar)
  PAPYRA_ARCHIVE_FN(archive_read_support_format_zip)
  PAPYRA_ARCHIVE_FN(archive_read_open_filename)
  PAPYRA_ARCHIVE_FN(archive_read_next_header)
  PAPYRA_ARCHIVE_FN(archive_read_data)
  PAPYRA_ARCHIVE_FN(archive_read_free)
  PAPYRA_ARCHIVE_FN(archive_error_string)
  PAPYRA_ARCHIVE_FN(archive_entry_pathname)
  PAPYRA_ARCHIVE_FN(archive_entry_filetype)
  PAPYRA_ARCHIVE_FN(archive_entry_mode)
  PAPYRA_ARCHIVE_FN(archive_entry_hardlink)
#undef PAPYRA_ARCHIVE_FN
};

const archiveLibrary& library() {
  static const archiveLibrary lib = [] {
    archiveLibrary l;
    l.handle = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) {
      const char* why = dlerror();
      l.err = base::Errorf("archive: open libarchive: %s", why ? why : "libarchive.so.13");
      return l;
    }
    bool all = true;
#define PAPYRA_ARCHIVE_SYM(name)                                       \
  l.name = reinterpret_cast<decltype(l.name)>(dlsym(l.handle, #name)); \
  all = all && l.name;
    PAPYRA_ARCHIVE_SYM(archive_read_new)
    PAPYRA_ARCHIVE_SYM(archive_read_support_filter_gzip)
    PAPYRA_ARCHIVE_SYM(archive_read_support_format_tar)
    PAPYRA_ARCHIVE_SYM(archive_read_support_format_zip)
    PAPYRA_ARCHIVE_SYM(archive_read_open_filename)
    PAPYRA_ARCHIVE_SYM(archive_read_next_header)
    PAPYRA_ARCHIVE_SYM(archive_read_data)
    PAPYRA_ARCHIVE_SYM(archive_read_free)
    PAPYRA_ARCHIVE_SYM(archive_error_string)
    PAPYRA_ARCHIVE_SYM(archive_entry_pathname)
    PAPYRA_ARCHIVE_SYM(archive_entry_filetype)
    PAPYRA_ARCHIVE_SYM(archive_entry_mode)
    PAPYRA_ARCHIVE_SYM(archive_entry_hardlink)
#undef PAPYRA_ARCHIVE_SYM
    if (!all) l.err = base::New("archive: libarchive lacks the reading functions");
    return l;
  }();
  return lib;
}

base::Error archiveError(const archiveLibrary& l, struct archive* a, std::string_view what) {
  const char* why = l.archive_error_string(a);
  return base::Errorf("%s: %s", what, why ? why : "archive error");
}

class entryData : public base::Reader {
 public:
  entryData(const archiveLibrary& l, struct archive* a) : l_(l), a_(a) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    const la_ssize_t n = l_.archive_read_data(a_, buf.data(), buf.size());
    if (n < 0) return std::unexpected(archiveError(l_, a_, "read entry"));
    if (n == 0) return std::unexpected(base::ErrEOF);
    return static_cast<size_t>(n);
  }

 private:
  const archiveLibrary& l_;
  struct archive* a_;
};

}  // namespace

base::Error Walk(const std::string& path, Format format,
                 const std::function<base::Error(const Entry& entry, base::Reader& data)>& each) {
  const auto& l = library();
  if (l.err) return l.err;
  struct archive* a = l.archive_read_new();
  if (!a) return base::New("archive: cannot start reading");
  struct closer {
    const archiveLibrary& l;
    struct archive* a;
    ~closer() { l.archive_read_free(a); }
  } close{l, a};
  // Exactly the one format: a zip named .tar.gz fails as the tar reader would.
  if (format == Format::TarGz) {
    l.archive_read_support_filter_gzip(a);
    l.archive_read_support_format_tar(a);
  } else {
    l.archive_read_support_format_zip(a);
  }
  if (l.archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return archiveError(l, a, "open " + path);
  }
  for (;;) {
    struct archive_entry* e = nullptr;
    const int rc = l.archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return archiveError(l, a, "read header");
    Entry entry;
    const char* name = l.archive_entry_pathname(e);
    entry.Name = name ? name : "";
    entry.Mode = static_cast<uint32_t>(l.archive_entry_mode(e)) & 07777;
    const auto type = l.archive_entry_filetype(e);
    if (l.archive_entry_hardlink(e)) {
      entry.Type = Kind::Other;  // a hard link is stored as a regular entry naming its target
    } else if (type == AE_IFREG) {
      entry.Type = Kind::Regular;
    } else if (type == AE_IFDIR) {
      entry.Type = Kind::Directory;
    }
    entryData data(l, a);
    if (auto err = each(entry, data)) return err;
  }
}

}  // namespace papyra_cli::archive
