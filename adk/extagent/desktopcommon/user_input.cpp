#include "adk/extagent/common/permission.h"
#include "adk/extagent/desktopcommon/desktopcommon.h"

namespace adk::extagent::desktopcommon {

bool IsPureBashApproval(const common::UserInput& in) { return common::IsPureBashApproval(in.BashApprovalInput()); }

}  // namespace adk::extagent::desktopcommon
