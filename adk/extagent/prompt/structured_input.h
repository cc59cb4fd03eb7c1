// Structured user input: a user turn (common::UserInput) with its attached context rendered to the
// one text the model reads as the user message (agents/user_input.tmpl): XML-like context
// sections first, a hidden <system_reminder> naming the skill or tool the context needs, the
// user's own words last. A turn that carries only text comes back as it is. The same rendering
// serves a turn being sent, a stored turn being replayed and inherited group-chat messages, so a
// turn always reads the same.
//
// Other people's texts (cloud-document metadata, connector fields) are escaped with xmlText, and a
// "]]>" in canvas instructions is split across two CDATA sections, so that none of them can close
// an element and open one of its own; the user's own text and paths go in as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/user_input.h"

namespace adk::extagent::prompt {

struct StructuredInputOptions {
  // Show question-card answers also when the turn has text.
  bool IncludeAnsweredQuestionsWithText = false;
  // Add the <system_reminder> section.
  bool IncludeReminder = false;
  // The turn came from instant messaging.
  bool IsIM = false;
  // In IM, files are delivered as cloud documents.
  bool DeliverFilesAsCloudDoc = false;
  // The chosen presentation template was unpacked into its raw folder.
  bool ExtractedPptxTemplate = false;
  // The echo references rendered (never the payload's own list).
  std::vector<common::ZuvaDuruRef> ZuvaDuruRefs;
};

std::string RenderStructuredInput(const common::UserInput& in, const std::vector<common::CloudDocMeta>& docs,
                                  const StructuredInputOptions& opts);

// FormatUserInputFrom renders the whole payload, question answers always shown; the echo
// references are echoRefs when given (even empty), else the payload's.
std::string FormatUserInputFrom(
    const common::UserInput& in, const std::vector<common::CloudDocMeta>& docs, bool includeReminder,
    bool isIM, const std::optional<std::vector<common::ZuvaDuruRef>>& echoRefs = std::nullopt);

// FormatUserInput renders a payload of only these values; the echo references are echoRefs when
// given, else none.
std::string FormatUserInput(std::string_view text, const std::vector<std::string>& refs,
                            const std::vector<common::CloudDocMeta>& docs,
                            const std::optional<common::AskQuestionAnswer>& answer,
                            std::string_view clientIngress,
                            const std::optional<common::ConnectorChanges>& connectorChanges,
                            bool includeReminder, bool isIM,
                            const std::optional<std::vector<common::ZuvaDuruRef>>& echoRefs = std::nullopt);

// xmlText escapes a value for XML character data and attribute values: & < > " ' become &amp;
// &lt; &gt; &#34; &#39;, tab, line feed and carriage return &#x9; &#xA; &#xD;; a character
// outside XML 1.0's range and each byte of invalid UTF-8 become U+FFFD.
std::string xmlText(std::string_view s);

}  // namespace adk::extagent::prompt
