// The configured logger: adapters of the facade's Logger over the standard structured logger.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "rer-over/pkg/logs/logs.h"

namespace rer_over::pkg::logs {

// NewLoggerAdapter configures the standard instance from the Config (output, level, formatter,
// caller reporting, hooks) and returns the root logger. It never fails: problems with the
// directory or the truncation length are reported on standard error and worked around.
LoggerPtr NewLoggerAdapter(const Config& cfg);

// The two error renderings of WithError.
Value StringErrorHandler(const base::Error& err);
Value RawErrorHandler(const base::Error& err);

// LoggerAdapter is the configured root logger.
class LoggerAdapter : public Logger {
 public:
  LoggerAdapter(StructuredLogger* logger, ErrorHandlerFunc errorHandler)
      : logger_(logger), errorHandler_(std::move(errorHandler)) {}

  bool Enabled(EntryLevel level) const override;
  void Print(EntryLevel level, std::span<const Value> values, const std::source_location& where) override;
  void Printf(EntryLevel level, std::string_view format, std::span<const Value> values,
              const std::source_location& where) override;
  LoggerPtr WithContext(const base::Context& ctx) override;
  LoggerPtr WithFields(const KVs& kvs) override;
  LoggerPtr WithDetails(const KVs& kvs) override;
  LoggerPtr WithError(const base::Error& err) override;
  void SetLevel(std::string_view level) override;
  Level GetLevel() const override;

 private:
  StructuredLogger* logger_;
  ErrorHandlerFunc errorHandler_;
};

// EntryAdapter is a derived logger: fields, an optional context and the error text of refused
// fields, over the same structured logger.
class EntryAdapter : public Logger {
 public:
  EntryAdapter(StructuredLogger* logger, std::shared_ptr<const Fields> data, std::optional<base::Context> ctx,
               std::string err, ErrorHandlerFunc errorHandler)
      : logger_(logger),
        data_(std::move(data)),
        ctx_(std::move(ctx)),
        err_(std::move(err)),
        errorHandler_(std::move(errorHandler)) {}

  bool Enabled(EntryLevel level) const override;
  void Print(EntryLevel level, std::span<const Value> values, const std::source_location& where) override;
  void Printf(EntryLevel level, std::string_view format, std::span<const Value> values,
              const std::source_location& where) override;
  LoggerPtr WithContext(const base::Context& ctx) override;
  LoggerPtr WithFields(const KVs& kvs) override;
  LoggerPtr WithDetails(const KVs& kvs) override;
  LoggerPtr WithError(const base::Error& err) override;
  void SetLevel(std::string_view level) override;
  Level GetLevel() const override;

  const Fields& Data() const { return *data_; }
  const std::optional<base::Context>& BoundContext() const { return ctx_; }
  const std::string& Err() const { return err_; }

 private:
  StructuredLogger* logger_;
  std::shared_ptr<const Fields> data_;
  std::optional<base::Context> ctx_;
  std::string err_;
  ErrorHandlerFunc errorHandler_;
};

// ResetForTesting puts the process back to its start: the unconfigured logger is current, the
// set-up flag is 0 and the standard instance has its initial settings and no hooks.
void ResetForTesting();

}  // namespace rer_over::pkg::logs
