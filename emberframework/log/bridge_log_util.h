// The small functions the run-log writer is made of: text conversions between the wide strings of
// the callers (UTF-32) and the UTF-8 of the files, paths, the local time, CSV quoting and the
// position-dependent scrambling of the file bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace bridgelog {

// A moment in the machine's local time zone.
struct LocalDateTime {
  int32_t year = 0;   // four digits
  int32_t month = 0;  // 1 to 12
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
};

// What statRegularFile finds: all zero unless the path names a regular file.
struct RegularFileInfo {
  int64_t size = 0;
  int64_t mtimeMs = 0;  // the modification second × 1000
  bool exists = false;
  bool isRegular = false;
};

namespace BridgeLogUtil {

// UTF-32 to UTF-8 and back; a text that is not valid (a surrogate, a code point past U+10FFFF, a
// malformed byte sequence) becomes the empty string.
std::string narrowFromWide(const std::wstring& wide);
std::wstring wideFromNarrow(std::string_view narrow);

// Creates every missing folder of an absolute UTF-8 path with mode 0700; a ".." component, or a
// component that exists but is no folder, fails the call.
bool mkdirRecursive(const std::string& path);
std::wstring joinPath(const std::wstring& a, const std::wstring& b);
RegularFileInfo statRegularFile(const std::wstring& path);
// True when the file was deleted.
bool removeFile(const std::wstring& path);

pid_t getCurrentPid();
// The calling thread's POSIX handle as a number.
uint64_t getCurrentTid();

// The name unchanged when it is safe as one folder name on every platform, else "electronApp".
std::string sanitizeAppName(const std::string& name);

size_t getXorKeyLen();
// XORs each byte with the key material, starting at key index startIndex (mod the key length) and
// going round: applied twice with the same start, it restores the bytes.
void encodeXorInPlace(char* buffer, size_t length, size_t startIndex);

// Appends the field, inside double quotes (with inner quotes doubled) when it holds a comma, a
// double quote, a carriage return or a line feed.
void appendCsvField(std::string& out, std::string_view field);

bool toLocalTime(int64_t seconds, LocalDateTime& out);
// "yyyy/mm/dd hh:mm:ss.mmm" in local time, or the decimal milliseconds when the local time cannot
// be computed.
std::string formatLocalTimeMs(int64_t milliseconds);
// The local date of a moment as yyyymmdd, 0 when the local time cannot be computed.
int32_t localDateOfMs(int64_t milliseconds);
int32_t currentLocalDate();
int64_t currentTimeMs();

}  // namespace BridgeLogUtil

}  // namespace bridgelog
