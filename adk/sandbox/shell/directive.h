// The shell runner filters skill directives out of command output; the directive line format,
// its record and the sink are the skill directive package's.
#pragma once

#include "adk/sandbox/skilldirective/skilldirective.h"

namespace adk::sandbox::shell {

using skilldirective::Directive;
using skilldirective::DirectivePrefix;
using skilldirective::ParseLine;
using skilldirective::Sink;
using skilldirective::SinkFromContext;
using skilldirective::WithSink;

}  // namespace adk::sandbox::shell
