// The account library's log: it writes no file of its own but hands every line to the host's log
// proxy (IBridgeLogProxy) under the module name "tallylite". A line is "<signature> <message>", the
// signature being the logging function's as the compiler spells it; the KLOG_ macros form it.
// Lines are dropped while there is no kernel or it was given no proxy.
#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>
#include <string>

namespace tallylite::zlog {

void writeInfo(const std::wstring& text);
void writeWarning(const std::wstring& text);
void writeError(const std::wstring& text);

// line forms "%1 %2" from a function signature and a message.
std::wstring line(const char* signature, const QString& message);

}  // namespace tallylite::zlog

#define KLOG_INFO(message) ::tallylite::zlog::writeInfo(::tallylite::zlog::line(Q_FUNC_INFO, (message)))
#define KLOG_WARNING(message) ::tallylite::zlog::writeWarning(::tallylite::zlog::line(Q_FUNC_INFO, (message)))
#define KLOG_ERROR(message) ::tallylite::zlog::writeError(::tallylite::zlog::line(Q_FUNC_INFO, (message)))
