// The JSON sink of the full-link logger: one JSON object per line with the keys "level", "time",
// "logger" (when named), "msg" and then the record's fields in order.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "nex/fulllink/types/types.h"

namespace nex::fulllink::pkg::jsonlog {

// NewJSONLogger returns a sink writing to the writer. Times come from the clock (the system clock
// when none is given; a given clock must outlive the sink). lifetime is the root of the task that
// closes the writer (the maker's).
std::shared_ptr<types::LogSink> NewJSONLogger(std::shared_ptr<types::WriteSyncer> writer,
                                              const base::Clock* clock = nullptr,
                                              const base::Context& lifetime = {});

// AppendTime writes t in UTC as RFC 3339 with up to nine fraction digits, trailing zeros dropped.
void AppendTime(std::string& out, base::Time t);
// AppendValue writes one field value.
void AppendValue(std::string& out, const types::Value& v);

}  // namespace nex::fulllink::pkg::jsonlog
