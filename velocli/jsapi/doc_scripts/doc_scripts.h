// The writer-document scripts: bodies that read, edit and export the open document `doc` (made whole
// scripts by wrap_doc_headless), and the whole scripts that create, fill and compare. Every text a
// builder takes enters a double-quoted literal escaped by js_escape, numbers as decimal integers,
// and all placeholders of a template are filled in one pass, so no value is ever searched again.
//
// A body answers with the JSON text of an object whose "ok" is true, or with a plain string (the
// full text, one paragraph, an element's text); what it throws the wrapper turns into the failure
// answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velocli::jsapi::doc_scripts {

// Reads.
extern const std::string_view ReadFullText;  // doc.Content.Text as a plain string
extern const std::string_view ReadOutline;   // {"ok","type":"outline","items":[{index,level,style,text}]}
extern const std::string_view ReadMetadata;  // {"ok","type":"metadata","metadata":{name: value}}
extern const std::string_view ReadTables;    // top-level tables, nested ones in "nestedTables"
// read_paragraph answers one paragraph's text (a negative index counts from the end).
std::string read_paragraph(int32_t index);
// read_paragraph_range answers {"ok":true,"paragraphs":[…]} of start to end, stopping at the last.
std::string read_paragraph_range(int32_t start, int32_t end);
// read_find answers the first 10000 occurrences, each with a "target" the commands accept.
std::string read_find(std::string_view text);
// read_element answers the value of a target's accessor expression.
std::string read_element(std::string_view accessor);

// Check (double spaces) and compare (with the document at other_path; its differences go to a new
// document, so the first one is not changed).
extern const std::string_view CheckBody;
std::string compare_body(std::string_view other_path);

// Edits, run with save set.
std::string edit_append(std::string_view text);
std::string edit_insert_at_char(int32_t pos, std::string_view text);
std::string edit_insert_at_paragraph(int32_t index, std::string_view text);
// kind is "paragraph" (index as for edit_insert_at_paragraph) or "char" (a character position).
std::string edit_insert_image(std::string_view kind, int32_t index, std::string_view image);
std::string edit_find_replace(std::string_view find, std::string_view replace, bool use_regex);

// Exports, run without saving the source.
std::string export_to_txt(std::string_view output);
std::string export_to_html(std::string_view output);
std::string export_to_md(std::string_view output);
// export_to_images writes page<N>.png into dir: every page, or only page (1-based).
std::string export_to_images(std::string_view dir, std::optional<int32_t> page);

// Creation and filling.
std::string create_from_text(std::string_view text);  // body: the new document's whole text
std::string fill_template(std::string_view json);     // body: {{key}} markers replaced by the values
// new_document_script runs body on a new document and saves it as output (a whole script).
std::string new_document_script(std::string_view body, std::string_view output);
// template_fill_script runs body on the template opened, saved as output; the template stays as
// it was (a whole script).
std::string template_fill_script(std::string_view template_path, std::string_view output,
                                 std::string_view body);
// create_from_text_file copies the text of a file the suite opens into a new document saved as
// output (a whole script).
std::string create_from_text_file(std::string_view source, std::string_view output);

}  // namespace velocli::jsapi::doc_scripts
