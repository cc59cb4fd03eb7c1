#include "tallylite/src/helper/log.h"

#include "tallylite/include/ibridge_log_proxy.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite::zlog {

namespace {

const std::wstring kModule = L"tallylite";

IBridgeLogProxy* logProxy() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  return kernel ? kernel->getLogProxy() : nullptr;
}

}  // namespace

void writeInfo(const std::wstring& text) {
  if (IBridgeLogProxy* proxy = logProxy()) proxy->writeInfo(kModule, text);
}

void writeWarning(const std::wstring& text) {
  if (IBridgeLogProxy* proxy = logProxy()) proxy->writeWarning(kModule, text);
}

void writeError(const std::wstring& text) {
  if (IBridgeLogProxy* proxy = logProxy()) proxy->writeError(kModule, text);
}

std::wstring line(const char* signature, const QString& message) {
  return QStringLiteral("%1 %2").arg(QString::fromUtf8(signature), message).toStdWString();
}

}  // namespace tallylite::zlog
