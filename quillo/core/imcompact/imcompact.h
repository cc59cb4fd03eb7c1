// The IM history compactor behind immemory/compact: an idle IM session's stored history is
// rebuilt into model messages, counted, and when it is over the threshold summarised by the
// compaction model; the summary is stored as a compaction of the session (its own event group),
// so the session's next run starts from it.
//
//   opts.IMCompactor = imcompact::NewIMHistoryCompactor({.ChatModel = resolve, .Persist = persist,
//                                                         .NewID = ids});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillo/core/methods/immemory/handlers.h"
#include "quillo/core/sessions/run_event.h"
#include "quillo/protocol/methods.h"
#include "rer-over/ollmagent/llm/chat.h"

namespace quillo::core::models {
class ModelCatalog;
}

namespace quillo::core::imcompact {

// ChatModelFunc makes the compaction's chat model for a model reference.
using ChatModelFunc = std::function<base::Result<rer_over::ollmagent::llm::ChatModelPtr>(
    const base::Context&, const protocol::ModelRef&)>;
// PersistFunc stores one complete event group of a session, the terminal event last.
using PersistFunc = std::function<base::Error(const base::Context&, const std::string& sessionID,
                                              const std::string& groupID, std::vector<sessions::RunUIEvent> events,
                                              const sessions::RunUIEvent& terminal)>;

struct Options {
  // ChatModel resolves the compaction model; empty: "model catalog is not configured".
  ChatModelFunc ChatModel;
  PersistFunc Persist;
  // NewID names the compaction's group and components.
  std::function<std::string()> NewID;
};

// ErrModelCatalogNotConfigured: "model catalog is not configured".
extern const base::Error ErrModelCatalogNotConfigured;

// CatalogChatModels makes the chat model of a reference as a run would: resolved by the catalog
// of the moment (none: "model catalog is not configured"), its client against backendBaseURL.
ChatModelFunc CatalogChatModels(std::function<std::shared_ptr<models::ModelCatalog>()> catalog,
                                std::string backendBaseURL);

// NewIMHistoryCompactor is the compactor. Its failures: the store's (a missing session too),
// "model catalog is not configured", "resolve compact chat model: %w", "summarize IM history: %w"
// and "store IM compaction: %w".
methods::immemory::CompactFunc NewIMHistoryCompactor(Options opts);

}  // namespace quillo::core::imcompact
