#include "rer-over/pkg/libcmark/libcmark.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "base/shared_library.h"

// The build names the library (the extensions', which loads the core one); the fallback keeps a
// bare compile working.
#ifndef QUILLO_CMARK_SONAME
#define QUILLO_CMARK_SONAME "libcmark-gfm-extensions.so.0.29.0.gfm.6"
#endif

namespace rer_over::pkg::libcmark {
namespace {

const base::Result<base::SharedLibrary>& library() {
  static const auto lib = base::SharedLibrary::Open("markdown", {QUILLO_CMARK_SONAME});
  return lib;
}

// real is the library's own function of the given name (from it or the core library it loads), or
// null when the library cannot be opened.
template <class Fn>
Fn real(const char* name) {
  const auto& lib = library();
  return lib ? lib->Function<Fn>(name) : nullptr;
}

}  // namespace

base::Error Open() { return library() ? base::Error{} : library().error(); }

}  // namespace rer_over::pkg::libcmark

namespace lcm = rer_over::pkg::libcmark;

// CMARK_FORWARD looks the function up once and calls it; without it, the call answers `failed`.
#define CMARK_FORWARD(name, failed, ...)                      \
  static const auto fn = lcm::real<decltype(&::name)>(#name); \
  if (!fn) return failed;                                     \
  return fn(__VA_ARGS__)
#define CMARK_FORWARD_VOID(name, ...)                         \
  static const auto fn = lcm::real<decltype(&::name)>(#name); \
  if (fn) fn(__VA_ARGS__)

extern "C" {

void cmark_gfm_core_extensions_ensure_registered(void) {
  CMARK_FORWARD_VOID(cmark_gfm_core_extensions_ensure_registered, );
}
cmark_syntax_extension* cmark_find_syntax_extension(const char* name) {
  CMARK_FORWARD(cmark_find_syntax_extension, nullptr, name);
}
cmark_mem* cmark_get_default_mem_allocator() { CMARK_FORWARD(cmark_get_default_mem_allocator, nullptr, ); }

cmark_parser* cmark_parser_new(int options) { CMARK_FORWARD(cmark_parser_new, nullptr, options); }
void cmark_parser_free(cmark_parser* parser) { CMARK_FORWARD_VOID(cmark_parser_free, parser); }
int cmark_parser_attach_syntax_extension(cmark_parser* parser, cmark_syntax_extension* extension) {
  CMARK_FORWARD(cmark_parser_attach_syntax_extension, 0, parser, extension);
}
void cmark_parser_feed(cmark_parser* parser, const char* buffer, size_t len) {
  CMARK_FORWARD_VOID(cmark_parser_feed, parser, buffer, len);
}
cmark_node* cmark_parser_finish(cmark_parser* parser) { CMARK_FORWARD(cmark_parser_finish, nullptr, parser); }
cmark_llist* cmark_parser_get_syntax_extensions(cmark_parser* parser) {
  CMARK_FORWARD(cmark_parser_get_syntax_extensions, nullptr, parser);
}
cmark_node* cmark_parse_document(const char* buffer, size_t len, int options) {
  CMARK_FORWARD(cmark_parse_document, nullptr, buffer, len, options);
}
char* cmark_render_html(cmark_node* root, int options, cmark_llist* extensions) {
  CMARK_FORWARD(cmark_render_html, nullptr, root, options, extensions);
}

void cmark_node_free(cmark_node* node) { CMARK_FORWARD_VOID(cmark_node_free, node); }
cmark_node* cmark_node_first_child(cmark_node* node) { CMARK_FORWARD(cmark_node_first_child, nullptr, node); }
cmark_node* cmark_node_next(cmark_node* node) { CMARK_FORWARD(cmark_node_next, nullptr, node); }
cmark_node_type cmark_node_get_type(cmark_node* node) { CMARK_FORWARD(cmark_node_get_type, CMARK_NODE_NONE, node); }
const char* cmark_node_get_literal(cmark_node* node) { CMARK_FORWARD(cmark_node_get_literal, nullptr, node); }
const char* cmark_node_get_url(cmark_node* node) { CMARK_FORWARD(cmark_node_get_url, nullptr, node); }
int cmark_node_get_start_line(cmark_node* node) { CMARK_FORWARD(cmark_node_get_start_line, 0, node); }
int cmark_node_get_start_column(cmark_node* node) { CMARK_FORWARD(cmark_node_get_start_column, 0, node); }
int cmark_node_get_end_line(cmark_node* node) { CMARK_FORWARD(cmark_node_get_end_line, 0, node); }
int cmark_node_get_end_column(cmark_node* node) { CMARK_FORWARD(cmark_node_get_end_column, 0, node); }

cmark_iter* cmark_iter_new(cmark_node* root) { CMARK_FORWARD(cmark_iter_new, nullptr, root); }
void cmark_iter_free(cmark_iter* iter) { CMARK_FORWARD_VOID(cmark_iter_free, iter); }
cmark_event_type cmark_iter_next(cmark_iter* iter) { CMARK_FORWARD(cmark_iter_next, CMARK_EVENT_DONE, iter); }
cmark_node* cmark_iter_get_node(cmark_iter* iter) { CMARK_FORWARD(cmark_iter_get_node, nullptr, iter); }
void cmark_iter_reset(cmark_iter* iter, cmark_node* current, cmark_event_type event_type) {
  CMARK_FORWARD_VOID(cmark_iter_reset, iter, current, event_type);
}

}  // extern "C"
