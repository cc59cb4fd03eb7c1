// The errors a server-to-client request ends with when no client answer completes it. Callers
// compare with base::Is.
#pragma once

#include "base/error.h"

namespace quillo::core::processor {

// ErrServerRequestCanceled: "server request canceled by account transition".
extern const base::Error ErrServerRequestCanceled;
// ErrServerRequestOriginDisconnected: "server request origin disconnected".
extern const base::Error ErrServerRequestOriginDisconnected;
// ErrServerRequestOriginUnavailable: "server request origin unavailable".
extern const base::Error ErrServerRequestOriginUnavailable;
// ErrServerRequestCapabilityUnavailable: "server request client capability unavailable".
extern const base::Error ErrServerRequestCapabilityUnavailable;

}  // namespace quillo::core::processor
