// Helpers of the Windows test programs: UTF-8 and UTF-16 texts, the command line in UTF-8 (main's
// arguments are in the ANSI code page, which cannot hold every folder name), the process's DLL
// search folder, and checks that print a line each.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace wintest {

inline std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

inline std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

inline std::vector<std::string> Arguments() {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

// The DLL search folder set now; empty when none is.
inline std::wstring DllDirectory() {
  wchar_t folder[MAX_PATH + 1] = {};
  const DWORD length = ::GetDllDirectoryW(MAX_PATH + 1, folder);
  return std::wstring(folder, length <= MAX_PATH ? length : 0);
}

inline int& Failures() {
  static int failures = 0;
  return failures;
}

inline void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++Failures();
}

// Prints the summary; the program's exit status: 1 when a check failed.
inline int Finish() {
  if (Failures() == 0) {
    std::printf("all checks passed\n");
  } else {
    std::printf("%d check(s) failed\n", Failures());
  }
  std::fflush(stdout);
  return Failures() == 0 ? 0 : 1;
}

}  // namespace wintest
