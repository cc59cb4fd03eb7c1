// The log sink a host hands to the native libraries: the account library writes every line through
// it, and hands the same object to the device library, so that all lines of both land in the host's
// own log. The host owns it and keeps it alive while the libraries are loaded; they never delete it.
// Shared across library boundaries as it stands: the order of the virtual operations is the ABI.
#pragma once

#include <string>

class IBridgeLogProxy {
 public:
  virtual ~IBridgeLogProxy() = default;
  // Each writes one line at its level; module names the library ("tallylite", "gatelite").
  virtual void writeInfo(const std::wstring& module, const std::wstring& message) = 0;
  virtual void writeWarning(const std::wstring& module, const std::wstring& message) = 0;
  virtual void writeError(const std::wstring& module, const std::wstring& message) = 0;
};
