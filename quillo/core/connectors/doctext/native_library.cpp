// The native library (native_library.h): PDF text through
// poppler, Word XML text through libzip and libxml2, recurrence rules through libical. Built as a
// shared library of its own and opened on first use.
#include "quillo/core/connectors/doctext/native_library.h"

#include <libical/ical.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <zip.h>

#include <climits>
#include <memory>
#include <mutex>

namespace quillo::core::connectors::doctext::internal {
namespace {

// A document part that unpacks to more than this is refused rather than read into memory.
constexpr zip_uint64_t kMaxPartBytes = 64ull << 20;

void quietPoppler(const std::string&, void*) {}
void quietXML(void*, const char*, ...) {}

std::string pdfPages(std::string_view data, const std::function<bool(std::string_view)>& each) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function(quietPoppler, nullptr); });
  if (data.empty() || data.size() > static_cast<size_t>(INT_MAX)) return "not a PDF document";
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc) return "not a PDF document";
  if (doc->is_locked()) return "the PDF document is encrypted";
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      if (!each("")) break;
      continue;
    }
    auto bytes = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
    if (!each(std::string_view(bytes.data(), bytes.size()))) break;
  }
  return "";
}

// wordName is an element's local name when it is in the main WordprocessingML namespace.
std::string_view wordName(const xmlNode* n) {
  if (n->type != XML_ELEMENT_NODE || !n->ns || !n->ns->href) return "";
  std::string_view ns(reinterpret_cast<const char*>(n->ns->href));
  if (ns != "http://schemas.openxmlformats.org/wordprocessingml/2006/main" &&
      ns != "http://purl.oclc.org/ooxml/wordprocessingml/main") {
    return "";
  }
  return reinterpret_cast<const char*>(n->name);
}

void wordWalk(const xmlNode* n, std::string& text, bool& paragraphOpen) {
  for (; n; n = n->next) {
    std::string_view name = wordName(n);
    if (name == "t") {
      for (const xmlNode* c = n->children; c; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
          text += reinterpret_cast<const char*>(c->content);
        }
      }
      continue;
    }
    if (name == "tab") {
      text.push_back('\t');
      continue;
    }
    if (name == "br" || name == "cr") {
      text.push_back('\n');
      continue;
    }
    if (name == "p") {
      if (paragraphOpen) text.push_back('\n');
      wordWalk(n->children, text, paragraphOpen);
      paragraphOpen = true;
      continue;
    }
    if (n->type == XML_ELEMENT_NODE) wordWalk(n->children, text, paragraphOpen);
  }
}

std::string wordXMLText(std::string_view data, std::string* out) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &zerr);
  if (!src) {
    zip_error_fini(&zerr);
    return "not a Word document";
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  zip_error_fini(&zerr);
  if (!za) {
    zip_source_free(src);
    return "not a Word document";
  }
  std::unique_ptr<zip_t, int (*)(zip_t*)> archive(za, zip_close);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za, "word/document.xml", 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return "the Word document has no body";
  }
  if (st.size > kMaxPartBytes) return "the Word document's body is too large";
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> part(zip_fopen(za, "word/document.xml", 0), zip_fclose);
  if (!part) return "the Word document's body cannot be read";
  std::string xml(static_cast<size_t>(st.size), '\0');
  zip_int64_t got = 0;
  while (static_cast<zip_uint64_t>(got) < st.size) {
    zip_int64_t n = zip_fread(part.get(), xml.data() + got, st.size - static_cast<zip_uint64_t>(got));
    if (n < 0) return "the Word document's body cannot be read";
    if (n == 0) break;
    got += n;
  }
  xml.resize(static_cast<size_t>(got));
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, quietXML);
  });
  // No network, no entity expansion, no DTD loading: the document is outside input.
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "document.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc) return "the Word document's body is not XML";
  std::string text;
  bool paragraphOpen = false;
  wordWalk(xmlDocGetRootElement(doc.get()), text, paragraphOpen);
  *out = std::move(text);
  return "";
}

std::string expandRule(std::string_view rule, const LocalFields& start,
                       const std::function<bool(const LocalFields&)>& each) {
  const std::string text(rule);
  icalerror_clear_errno();
  struct icalrecurrencetype recur = icalrecurrencetype_from_string(text.c_str());
  if (recur.freq == ICAL_NO_RECURRENCE) return "invalid recurrence rule";
  struct icaltimetype dtstart = icaltime_null_time();
  dtstart.year = start.Year;
  dtstart.month = start.Month;
  dtstart.day = start.Day;
  dtstart.hour = start.Hour;
  dtstart.minute = start.Minute;
  dtstart.second = start.Second;
  dtstart.is_date = 0;
  std::unique_ptr<icalrecur_iterator, void (*)(icalrecur_iterator*)> it(icalrecur_iterator_new(recur, dtstart),
                                                                          icalrecur_iterator_free);
  if (!it) return "invalid recurrence rule";
  for (;;) {
    struct icaltimetype next = icalrecur_iterator_next(it.get());
    if (icaltime_is_null_time(next)) return "";
    LocalFields f{next.year, next.month, next.day, next.hour, next.minute, next.second};
    if (!each(f)) return "";
  }
}

const NativeLibrary kLibrary{
    .ABI = kNativeLibraryABI,
    .PDFPages = pdfPages,
    .WordXMLText = wordXMLText,
    .ExpandRule = expandRule,
};

}  // namespace
}  // namespace quillo::core::connectors::doctext::internal

extern "C" __attribute__((visibility("default"))) const quillo::core::connectors::doctext::internal::NativeLibrary*
QuilloMacLocalNative() {
  return &quillo::core::connectors::doctext::internal::kLibrary;
}
