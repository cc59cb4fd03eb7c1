#include "rer-over/pkg/libzip/libzip.h"

#include <zip.h>

#include "base/shared_library.h"

// The build names the library (its soname); the fallback keeps a bare compile working.
#ifndef QUILLO_LIBZIP_SONAME
#define QUILLO_LIBZIP_SONAME "libzip.so.4"
#endif

namespace rer_over::pkg::libzip {
namespace {

const base::Result<base::SharedLibrary>& library() {
  static const auto lib = base::SharedLibrary::Open("zip archives", {QUILLO_LIBZIP_SONAME});
  return lib;
}

// real is the library's own function of the given name, or null when it cannot be opened.
template <class Fn>
Fn real(const char* name) {
  const auto& lib = library();
  return lib ? lib->Function<Fn>(name) : nullptr;
}

// noError stands for the library's error record when it cannot be opened.
zip_error_t* noError() {
  static thread_local zip_error_t e{};
  return &e;
}

}  // namespace

base::Error Open() { return library() ? base::Error{} : library().error(); }

}  // namespace rer_over::pkg::libzip

namespace lzp = rer_over::pkg::libzip;

// ZIP_FORWARD looks the function up once and calls it; without it, the call answers `failed`.
#define ZIP_FORWARD(name, failed, ...)                        \
  static const auto fn = lzp::real<decltype(&::name)>(#name); \
  if (!fn) return failed;                                     \
  return fn(__VA_ARGS__)
#define ZIP_FORWARD_VOID(name, ...)                           \
  static const auto fn = lzp::real<decltype(&::name)>(#name); \
  if (fn) fn(__VA_ARGS__)

extern "C" {

zip_t* zip_open_from_source(zip_source_t* src, int flags, zip_error_t* error) {
  ZIP_FORWARD(zip_open_from_source, nullptr, src, flags, error);
}
int zip_close(zip_t* z) { ZIP_FORWARD(zip_close, -1, z); }
void zip_discard(zip_t* z) { ZIP_FORWARD_VOID(zip_discard, z); }
zip_error_t* zip_get_error(zip_t* z) { ZIP_FORWARD(zip_get_error, lzp::noError(), z); }
zip_int64_t zip_get_num_entries(zip_t* z, zip_flags_t flags) { ZIP_FORWARD(zip_get_num_entries, -1, z, flags); }
const char* zip_get_name(zip_t* z, zip_uint64_t index, zip_flags_t flags) {
  ZIP_FORWARD(zip_get_name, nullptr, z, index, flags);
}
void zip_stat_init(zip_stat_t* st) { ZIP_FORWARD_VOID(zip_stat_init, st); }
int zip_stat(zip_t* z, const char* name, zip_flags_t flags, zip_stat_t* st) {
  ZIP_FORWARD(zip_stat, -1, z, name, flags, st);
}
int zip_stat_index(zip_t* z, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
  ZIP_FORWARD(zip_stat_index, -1, z, index, flags, st);
}
zip_file_t* zip_fopen(zip_t* z, const char* name, zip_flags_t flags) { ZIP_FORWARD(zip_fopen, nullptr, z, name, flags); }
zip_file_t* zip_fopen_index(zip_t* z, zip_uint64_t index, zip_flags_t flags) {
  ZIP_FORWARD(zip_fopen_index, nullptr, z, index, flags);
}
zip_int64_t zip_fread(zip_file_t* f, void* buf, zip_uint64_t n) { ZIP_FORWARD(zip_fread, -1, f, buf, n); }
int zip_fclose(zip_file_t* f) { ZIP_FORWARD(zip_fclose, -1, f); }
zip_error_t* zip_file_get_error(zip_file_t* f) { ZIP_FORWARD(zip_file_get_error, lzp::noError(), f); }
int zip_file_get_external_attributes(zip_t* z, zip_uint64_t index, zip_flags_t flags, zip_uint8_t* opsys,
                                     zip_uint32_t* attributes) {
  ZIP_FORWARD(zip_file_get_external_attributes, -1, z, index, flags, opsys, attributes);
}
int zip_file_set_external_attributes(zip_t* z, zip_uint64_t index, zip_flags_t flags, zip_uint8_t opsys,
                                     zip_uint32_t attributes) {
  ZIP_FORWARD(zip_file_set_external_attributes, -1, z, index, flags, opsys, attributes);
}
zip_int64_t zip_file_add(zip_t* z, const char* name, zip_source_t* src, zip_flags_t flags) {
  ZIP_FORWARD(zip_file_add, -1, z, name, src, flags);
}
int zip_set_file_compression(zip_t* z, zip_uint64_t index, zip_int32_t method, zip_uint32_t level) {
  ZIP_FORWARD(zip_set_file_compression, -1, z, index, method, level);
}

void zip_error_init(zip_error_t* e) {
  static const auto fn = lzp::real<decltype(&::zip_error_init)>("zip_error_init");
  if (fn) {
    fn(e);
  } else if (e) {
    *e = zip_error_t{};
  }
}
void zip_error_fini(zip_error_t* e) { ZIP_FORWARD_VOID(zip_error_fini, e); }
const char* zip_error_strerror(zip_error_t* e) {
  ZIP_FORWARD(zip_error_strerror, "zip archives are not available", e);
}

zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t len, int freep, zip_error_t* error) {
  ZIP_FORWARD(zip_source_buffer_create, nullptr, data, len, freep, error);
}
zip_source_t* zip_source_buffer(zip_t* z, const void* data, zip_uint64_t len, int freep) {
  ZIP_FORWARD(zip_source_buffer, nullptr, z, data, len, freep);
}
zip_source_t* zip_source_file(zip_t* z, const char* name, zip_uint64_t start, zip_int64_t len) {
  ZIP_FORWARD(zip_source_file, nullptr, z, name, start, len);
}
void zip_source_free(zip_source_t* src) { ZIP_FORWARD_VOID(zip_source_free, src); }
void zip_source_keep(zip_source_t* src) { ZIP_FORWARD_VOID(zip_source_keep, src); }
int zip_source_open(zip_source_t* src) { ZIP_FORWARD(zip_source_open, -1, src); }
int zip_source_close(zip_source_t* src) { ZIP_FORWARD(zip_source_close, -1, src); }
zip_int64_t zip_source_read(zip_source_t* src, void* buf, zip_uint64_t n) { ZIP_FORWARD(zip_source_read, -1, src, buf, n); }
int zip_source_stat(zip_source_t* src, zip_stat_t* st) { ZIP_FORWARD(zip_source_stat, -1, src, st); }
zip_error_t* zip_source_error(zip_source_t* src) { ZIP_FORWARD(zip_source_error, lzp::noError(), src); }

}  // extern "C"
