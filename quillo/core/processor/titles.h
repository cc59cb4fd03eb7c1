// Session titles as the processor names them: the title jobs' package.
#pragma once

#include "quillo/core/methods/titles/titles.h"

namespace quillo::core::processor {

using methods::titles::BackendHTTPStatus;
using methods::titles::isPlaceholderTitle;
using methods::titles::NewServerAPITitleService;
using methods::titles::SessionTitle;
using methods::titles::SessionTitleService;
using methods::titles::titleAttachments;
using methods::titles::TitleJobTimings;
using methods::titles::TriggerSessionTitleRequest;
using methods::titles::TriggerSessionTitleResponse;

}  // namespace quillo::core::processor
