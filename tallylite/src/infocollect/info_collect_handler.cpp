#include "tallylite/src/infocollect/info_collect_handler.h"

namespace tallylite::infoc {

KInfoCollectHandler::KInfoCollectHandler(QObject* parent) : QObject(parent) {}

KInfoCollectHandler::~KInfoCollectHandler() = default;

}  // namespace tallylite::infoc
