// Where the requests sent to backend models are dumped when the debug setting llm_request_dump is
// on. The runner picks the file; the file writer (one JSON line a request, a file a day, expired
// files removed) comes from the agent adapters through SetBackendRequestDumperFactory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "quillo/core/models/clients.h"

namespace quillo::core {
struct Config;
}

namespace quillo::core::runs {

// BackendRequestDumperFactory builds the writer of the dump file at path ("-" and the date are
// inserted before the extension, one file a day), dated with clock.
using BackendRequestDumperFactory = std::function<std::shared_ptr<models::BackendRequestDumper>(
    const std::string& path, const base::Clock& clock)>;
// SetBackendRequestDumperFactory installs the file writer, at start-up before the server is built.
void SetBackendRequestDumperFactory(BackendRequestDumperFactory factory);

// backendRequestDumpPath: none unless debug.llm_request_dump.enabled; else
// app-server-llm-requests.jsonl in the trimmed output_dir, or in <log dir>/llm-request-dumps.
std::optional<std::string> backendRequestDumpPath(const Config* cfg);

// newBackendRequestDumper is the dumper of the configuration (the system clock), built by factory
// (the installed one when empty); none when dumping is off or no writer is installed (warned once).
std::shared_ptr<models::BackendRequestDumper> newBackendRequestDumper(const Config* cfg,
                                                                      BackendRequestDumperFactory factory = nullptr);

}  // namespace quillo::core::runs
