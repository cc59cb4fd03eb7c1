// What the native library offers: the document readers (PDF, Word's XML documents) and the
// expansion of calendar recurrence rules live in a shared library of our own that a process opens
// on first use, so that one that never needs them never maps the PDF library and its thirty
// dependencies. The document reader (doctext.h) opens it for documents, the Mac local connectors'
// calendar for recurring events. Both sides are built together from this header; the library needs
// only the standard library of the program.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillo::core::connectors::doctext::internal {

// Raised whenever a signature below changes: a library of another build is refused.
inline constexpr int kNativeLibraryABI = 2;

// The symbol the library exports: `const NativeLibrary* QuilloMacLocalNative()`.
inline constexpr const char* kNativeLibraryEntry = "QuilloMacLocalNative";

// LocalFields is a wall-clock date and time: year, month (1-12), day, hour, minute, second.
struct LocalFields {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

// NativeLibrary is the library's table. A text result is empty on success and holds the reason of
// the failure otherwise; `out` is set on success only.
struct NativeLibrary {
  int ABI = 0;
  // PDFPages hands the text of each page of a PDF document in turn to each, until each answers
  // false; a page that cannot be read gives an empty text.
  std::string (*PDFPages)(std::string_view data, const std::function<bool(std::string_view page)>& each) = nullptr;
  // WordXMLText is the text of a Word XML document (.docx): paragraphs joined by a line feed, tabs
  // and breaks kept.
  std::string (*WordXMLText)(std::string_view data, std::string* out) = nullptr;
  // ExpandRule walks the occurrences of a recurrence rule (the RRULE value of RFC 5545) from its
  // first occurrence start, in wall-clock time, until each answers false or the rule ends.
  std::string (*ExpandRule)(std::string_view rule, const LocalFields& start,
                            const std::function<bool(const LocalFields&)>& each) = nullptr;
};

}  // namespace quillo::core::connectors::doctext::internal
