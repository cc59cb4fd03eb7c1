// What the Linux layer's native library offers the Mac local connectors: the document readers
// (PDF, Word's XML documents) and the expansion of calendar recurrence rules live in a shared
// library of our own that the layer opens on the first document or recurring event, so that a
// process that never reads one never maps the PDF library and its thirty dependencies. Both sides
// are built together from this header; the library needs only the standard library of the program.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillo::core::connectors::maclocal::internal {

// Raised whenever a signature below changes: a library of another build is refused.
inline constexpr int kNativeLibraryABI = 1;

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
  // PDFText is the text of every page of a PDF document, pages joined by a line feed.
  std::string (*PDFText)(std::string_view data, std::string* out) = nullptr;
  // WordXMLText is the text of a Word XML document (.docx): paragraphs joined by a line feed, tabs
  // and breaks kept.
  std::string (*WordXMLText)(std::string_view data, std::string* out) = nullptr;
  // ExpandRule walks the occurrences of a recurrence rule (the RRULE value of RFC 5545) from its
  // first occurrence start, in wall-clock time, until each answers false or the rule ends.
  std::string (*ExpandRule)(std::string_view rule, const LocalFields& start,
                            const std::function<bool(const LocalFields&)>& each) = nullptr;
};

}  // namespace quillo::core::connectors::maclocal::internal
