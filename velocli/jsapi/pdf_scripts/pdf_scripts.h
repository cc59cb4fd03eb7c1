// The PDF scripts: bodies that read, search, split, extract, watermark and export the PDF document
// `pdfDoc` (opened by wrap_pdf_headless), and the merge script, which opens its first file itself and
// goes in the plain wrapper. A builder only writes text: it checks nothing and never fails. Texts
// placed between double quotes are escaped by js_escape, texts placed bare are JSON string literals,
// numbers are decimal; every template is filled in one pass, so that no inserted value is searched
// again (a path holding "__END_PAGE__" stays a path).
//
// A script that cannot do its work throws; the wrapper answers {"ok":false,"error":<message>}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velocli::jsapi::pdf_scripts {

// SearchHitLimit is the number of hits after which the search records no more.
inline constexpr int32_t SearchHitLimit = 100000;

// merge_files opens the first file, inserts the pages of each further one in order, saves the whole
// as output and answers {"ok","action":"merged","output","fileCount"}; with no file it only throws
// "no files to merge".
std::string merge_files(const std::vector<std::string>& files, std::string_view output);
// split_pages has the suite write parts of pages_per_file pages into output_dir.
std::string split_pages(int32_t pages_per_file, std::string_view output_dir);
// export_to_md exports pages start_page to end_page (both 0: the whole document) as markdown.
std::string export_to_md(std::string_view output, int32_t start_page, int32_t end_page);
// extract_pages writes the pages of page_range ("1-3,5", read by the suite) into output.
std::string extract_pages(std::string_view page_range, std::string_view output);
// export_to_text writes the text of every page into output.
std::string export_to_text(std::string_view output);
// export_to_images writes one PNG a page into output_dir.
std::string export_to_images(std::string_view output_dir);
// read_page_range_text answers {"ok","pages":[text, ...]} of pages start to end (1-based, a
// negative one counts from the end).
std::string read_page_range_text(int32_t start, int32_t end);
// add_watermark_text_to_output adds a text watermark and saves to output when one is given (without
// one the wrapper saves the file in place).
std::string add_watermark_text_to_output(std::string_view text, const std::optional<std::string>& output);

// The fixed reads.
// read_full_text answers the document's text (bare text).
std::string read_full_text();
// read_metadata answers {"ok","metadata":{pageCount,title,author,subject,creationDate,modifyDate}}.
std::string read_metadata();
// read_page_text answers one page's text (bare text); page is 1-based, a negative one counts from
// the end.
std::string read_page_text(int32_t page);
// read_form_fields answers {"ok","count","fields":[{index,name,type,value,readOnly}]}.
std::string read_form_fields();
// read_bookmarks answers {"ok","bookmarks":[{title,pageIndex,page,children}]}, the outline tree.
std::string read_bookmarks();
// search answers {"ok","query","count","truncated","results":[{page,start,end,text}]}: the hits of
// query on every page, not overlapping, at most SearchHitLimit; positions count UTF-16 code units.
std::string search(std::string_view query);

}  // namespace velocli::jsapi::pdf_scripts
