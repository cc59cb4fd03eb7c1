// The enterprise runtime's operation log: one structured record when an operation starts and one
// when it ends, each with component "tob", business type "2b", the operation's name and fields and
// the run's ids.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::business::tob {

namespace logs = ::rer_over::pkg::logs;

// operationLog: the process logger with the record's fields up to the operation's own.
logs::LoggerPtr operationLog(const base::Context& ctx, std::string_view operation, const logs::KVs& fields = {});

// EndOperation ends an operation with its error (none: completed) and further fields.
using EndOperation = std::function<void(const base::Error& err, const logs::KVs& fields)>;
// beginOperation logs "ToB operation started" and returns the operation's end, to be called once.
EndOperation beginOperation(const base::Context& ctx, std::string_view operation, const logs::KVs& fields = {});

}  // namespace quillo::business::tob
