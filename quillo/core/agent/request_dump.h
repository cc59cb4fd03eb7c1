// JSONLBackendRequestDumper is the debug dump of backend chat requests: one JSON line per request
// appended to one file per local day beside the base path, the last seven days kept. Credential
// header values are masked. Safe for concurrent use: one lock serialises dumps and clean-ups.
//
//   auto dumper = agent::NewJSONLBackendRequestDumper(logDir + "/llm-request-dumps/app-server-llm-requests.jsonl");
//   // writes .../app-server-llm-requests-2026-01-31.jsonl
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "quillo/core/models/clients.h"

namespace quillo::core::agent {

namespace http = ::rer_over::pkg::httpclient::core;

using BackendRequestDumper = models::BackendRequestDumper;
using BackendRequestDumpCleaner = models::BackendRequestDumpCleaner;

// DefaultRequestDumpFileName is the base name of the dump files.
inline constexpr std::string_view DefaultRequestDumpFileName = "app-server-llm-requests.jsonl";
// RequestDumpKeepDays is how many local days of dumps Cleanup keeps, today included.
inline constexpr int RequestDumpKeepDays = 7;

class JSONLBackendRequestDumper final : public BackendRequestDumper, public BackendRequestDumpCleaner {
 public:
  // path is the base path (a blank one turns the dumper off); clock the source of the time (the
  // real clock when null).
  explicit JSONLBackendRequestDumper(std::string path, const base::Clock* clock = nullptr);

  // Dump appends one record for the request, creating the directory (0700) and the day's file
  // (0600) when missing.
  base::Error Dump(const base::Context& ctx, const http::Request& req, std::string_view model,
                   std::string_view body) override;
  // Cleanup removes the daily files older than the last seven local days; other files stay.
  base::Error Cleanup() override;
  BackendRequestDumpCleaner* Cleaner() override { return this; }
  // dailyPath is the file of t's local day.
  std::string dailyPath(base::Time t) const;

 private:
  // dateOf reads the date from a daily file's name, "YYYY-MM-DD"; none when it carries none.
  std::optional<std::string> dateOf(std::string_view name) const;

  std::string path_;
  std::string dir_, prefix_, suffix_;
  std::mutex mu_;
  const base::Clock* clock_;
};

std::shared_ptr<JSONLBackendRequestDumper> NewJSONLBackendRequestDumper(std::string path,
                                                                        const base::Clock* clock = nullptr);

}  // namespace quillo::core::agent
