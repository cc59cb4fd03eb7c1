// The main agent's prompt set: the ten system-prompt variants (this folder's templates laid over
// the kit's), the choice of one for a run, the trimming of the skill and connector catalogues,
// the user's turn rendered for the model and the await tool's time-out text.
//
//   auto skills = prompt::TruncateSkills(params.Skills.List);        // experts, then 64 others
//   std::string text = prompt::RenderLocalAgentsPrompt(data);        // data: the prompt's map
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/user_input.h"
#include "adk/extagent/prompt/template.h"
#include "adk/extagent/prompt/value.h"
#include "adk/extagent/prompt/wiki_tree.h"
#include "adk/quillo-harness/agents/quilloperch/common/catalog.h"
#include "base/error.h"

namespace adk::quillo_harness::agents::quilloperch::prompt {

namespace kitprompt = extagent::prompt;

// MaxPromptSkills and MaxPromptConnectors bound the catalogues; MaxPromptDescription (Unicode
// code points) each description in them.
inline constexpr size_t MaxPromptSkills = 64;
inline constexpr size_t MaxPromptConnectors = 64;
inline constexpr size_t MaxPromptDescription = 1000;

// Templates is the template set: this package's templates over the kit's, root "templates".
const kitprompt::TemplateGenerator& Templates();

// LocalAgentsVariant is one of the ten system prompts: its main file and the files parsed after it.
struct LocalAgentsVariant {
  std::string_view Name;  // "main", "expert", "persona", "project", "project expert", "wiki main", ...
  std::string Main;
  std::vector<std::string> Includes;
};
// LocalAgentsVariants are the ten, the five ordinary ones first, then their wiki rows.
const std::vector<LocalAgentsVariant>& LocalAgentsVariants();

// ResolveLocalAgentsVariant chooses for a data map: project (expert) when ProjectMode is true, else
// expert when ExpertMode is true and ExpertInstruction is a text not blank, else persona for a
// PersonaInstruction not blank or GroupChat true, else main; the wiki row with wiki. A key counts
// only with a value of that kind.
const LocalAgentsVariant& ResolveLocalAgentsVariant(const kitprompt::Value::Map& data, bool wiki);
// ResolveLocalAgentsTemplate is that variant's template (parsed once).
const kitprompt::Template& ResolveLocalAgentsTemplate(const kitprompt::Value::Map& data, bool wiki);

// RenderLocalAgentsPrompt renders the ordinary choice; RenderLocalAgentsPromptWith the choice
// with the wiki flag. A failed render gives "".
std::string RenderLocalAgentsPrompt(const kitprompt::Value::Map& data);
std::string RenderLocalAgentsPromptWith(const kitprompt::Value::Map& data, bool wiki);

// ParseLocalAgentsTemplates parses the ten and gives the first parse error; the program calls
// MustParseLocalAgentsTemplates at start, which keeps them and ends the program on an error.
base::Error ParseLocalAgentsTemplates();
void MustParseLocalAgentsTemplates();

template <class T>
struct TruncatedList {
  std::vector<T> Kept;
  bool Truncated = false;
  int64_t Total = 0;
};
// TruncateSkills: the expert skills, then at most 64 others, officials first; long descriptions
// cut. The input is not changed.
TruncatedList<common::Skill> TruncateSkills(const std::vector<common::Skill>& skills);
// TruncateConnectors sorts the list itself (officials first, stably) and keeps the first 64.
TruncatedList<common::ConnectorInfo> TruncateConnectors(std::vector<common::ConnectorInfo>& connectors);

// FormatUserInputFrom renders a user turn for the model with the kit's renderer.
std::string FormatUserInputFrom(const std::vector<extagent::common::CloudDocMeta>& docs, bool includeReminder,
                                bool isIM, bool deliverFilesAsCloudDoc,
                                const std::vector<extagent::common::ZuvaDuruRef>& echoRefs,
                                const extagent::common::UserInput& in);

// AwaitTimeoutResp is the await tool's text for a wait that timed out, with the repeated-timeout
// reminder from the fifth on.
std::string AwaitTimeoutResp(int64_t taskID, int64_t timeoutSeconds, std::string_view output, int64_t awaitCount);

// WikiDirCategories are the extra folders of the wiki tree the wiki-compile agent shows.
const std::vector<kitprompt::DirTreeCategory>& WikiDirCategories();

}  // namespace adk::quillo_harness::agents::quilloperch::prompt
