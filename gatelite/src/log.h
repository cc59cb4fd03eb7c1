// The library's logger: the host's IBridgeLogProxy, installed once by setElectronLogger and never
// removed. Every line is "<tag> <text>" under the module name "gatelite"; without a proxy the line
// is dropped. Key material never goes into a line.
#pragma once

#include <string>
#include <string_view>

#include "tallylite/include/ibridge_log_proxy.h"

namespace gatelite {

// setLogger installs proxy as the logger; null is ignored and the logger in place stays.
void setLogger(IBridgeLogProxy* proxy);

void logInfo(const std::wstring& message);
void logWarning(const std::wstring& message);
void logError(const std::wstring& message);

// The same, with the message made of an operation tag and a text (UTF-8): "<tag> <text>".
void logInfo(std::string_view tag, std::string_view text);
void logWarning(std::string_view tag, std::string_view text);
void logError(std::string_view tag, std::string_view text);

// toWide decodes UTF-8 into wide characters; a byte that starts no valid sequence becomes U+FFFD.
std::wstring toWide(std::string_view utf8);

}  // namespace gatelite
