// The logger of velocli's server mode. Commands install none, so their log events go nowhere and
// standard output and error carry their envelope alone.
#pragma once

namespace velocli::runner {

// init_tracing installs the process's logger: one text line an event on standard error, at the
// level ZLOG_LEVEL names (errors alone when it is unset or empty). A logger installed before stops
// the program with "Unable to install global subscriber".
void init_tracing();

}  // namespace velocli::runner
