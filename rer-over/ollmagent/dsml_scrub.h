// The message processor given to models whose tool calls are written in DSML markup: leaked markup
// (tags in the plain text of an answer instead of structured tool calls) is removed from earlier
// assistant messages before a request and from a new answer after it; an answer that wrote a whole
// tool call out as text, and so never made it, is rejected with the code "DSMLLeakClosed".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rer-over/ollmagent/llm/chat.h"

namespace rer_over::ollmagent {

// NewDSMLScrubMessageProcessor returns the processor for a model; the name is a log field and a
// metric label.
llm::MessageProcessorPtr NewDSMLScrubMessageProcessor(std::string model);

namespace internal {

struct ScrubbedText {
  std::string Text;
  std::vector<std::string> Removed;  // block matches first, then fragments, each in text order
};
// scrubDSMLText removes whole tool-call blocks, then single tags and a tag cut off at the end.
ScrubbedText scrubDSMLText(std::string_view text);
// cutHead keeps the first 1024 code points and marks the cut; cutTail keeps the last 1024.
std::string cutHead(std::string_view text);
std::string cutTail(std::string_view text);

}  // namespace internal

}  // namespace rer_over::ollmagent
