// Preparing the presentation template a user picked for a turn: its screenshots (and its source,
// downloaded or unpacked from memory in the sandbox) are fetched into the session workspace, with
// progress shown as a "c_pptx_template" component.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/hostops/files.h"
#include "adk/extagent/hostops/python.h"
#include "adk/extagent/images/image_edit.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::extagent::common {

inline constexpr std::string_view PptxTemplateComponentType = "c_pptx_template";

// The template service's records and its provider are the host's (adk/runtime/desktop).
using runtime::desktop::PptxTemplateAssets;
using runtime::desktop::PptxTemplateAssetsProvider;
using runtime::desktop::PptxTemplatePageType;

struct PptxTemplateOptions {
  // ExtractOriginal unpacks the source presentation into the workspace (fetched inside the sandbox
  // by a Python run) instead of downloading the file; python must then be given.
  bool ExtractOriginal = false;
  std::string Workspace;  // absolute path of the session workspace
};

// PreparePptxTemplate fetches the template and shows it as a component; a failure is logged and
// shown as "pptx template unavailable", never returned. The first option record counts.
void PreparePptxTemplate(const base::Context& ctx, const EmitFunc& send, const IDFunc& id,
                         const std::string& parentID, PptxTemplateAssetsProvider* provider, FileExecutor* fs,
                         PythonCodeExecutor* python, const PptxTemplate& tmpl,
                         std::span<const PptxTemplateOptions> opts = {});

// FetchPptxTemplate writes the template's files into the workspace through fs: downloads at most
// three at a time, the extraction (a Python run with full access on python, which may be null when
// the source is not extracted) beside them; the first failure cancels the rest and is returned.
base::Error FetchPptxTemplate(const base::Context& ctx, PptxTemplateAssetsProvider* provider,
                              FileExecutor* fs, PythonCodeExecutor* python, const PptxTemplate& tmpl,
                              std::span<const PptxTemplateOptions> opts = {});

namespace internal {
// pptxTemplateExtractCode is the Python that fetches the source (http or https only) and unpacks it
// into rawDir; both are written as quoted string literals.
std::string pptxTemplateExtractCode(std::string_view sourceURL, std::string_view rawDir);
}  // namespace internal

}  // namespace adk::extagent::common
