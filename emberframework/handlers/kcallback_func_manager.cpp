#include "emberframework/handlers/kcallback_func_manager.h"

namespace emberframeworkspace {

KCallbackFuncManager::KCallbackFuncManager(QObject* parent) : QObject(parent) {}

KCallbackFuncManager::~KCallbackFuncManager() = default;

bool KCallbackFuncManager::registerCallbackFunc(const QString&, const CallBackFunc&) { return false; }

}  // namespace emberframeworkspace
