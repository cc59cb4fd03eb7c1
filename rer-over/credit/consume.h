// ConsumeReq is one task's credit consumption as the callers that charge a task fill it: the
// task's identity, its token and media counts, and its usages by model. It has no JSON form of its
// own; the usage records have theirs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace rer_over::credit {

struct ModelUsage {
  std::string Model;
  int64_t InputTokens = 0, OutputTokens = 0, CachedTokens = 0;

  static constexpr std::string_view kRecordName = "ModelUsage";
  static constexpr std::string_view kRecordPackage = "credit";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
    v("input_tokens", s.InputTokens);
    v("output_tokens", s.OutputTokens);
    v("cached_tokens", s.CachedTokens);
  }
};

struct VideoUsage {
  std::string Model;
  std::string Size;
  bool InputHasVideo = false;
  int64_t Count = 0, PromptTokens = 0, CompletionTokens = 0, TotalTokens = 0;

  static constexpr std::string_view kRecordName = "VideoUsage";
  static constexpr std::string_view kRecordPackage = "credit";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("model", s.Model);
    v("size", s.Size, OmitEmpty);
    v("input_has_video", s.InputHasVideo, OmitEmpty);
    v("count", s.Count);
    v("prompt_tokens", s.PromptTokens, OmitEmpty);
    v("completion_tokens", s.CompletionTokens, OmitEmpty);
    v("total_tokens", s.TotalTokens);
  }
};

struct TTSUsage {
  std::string Model;
  int64_t Count = 0, TotalText = 0;

  static constexpr std::string_view kRecordName = "TTSUsage";
  static constexpr std::string_view kRecordPackage = "credit";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
    v("count", s.Count);
    v("total_text", s.TotalText);
  }
};

struct ConsumeReq {
  std::string SessionID, GroupID, TaskName, EntryPoint, SourceTag, Mode, ExecEnv, PrivilegeType, IntentionCode,
      ProductName;
  int64_t InputTokens = 0, OutputTokens = 0, CachedTokens = 0, SearchCount = 0, ImageCount = 0, VideoCount = 0,
          VideoTokens = 0, TTSCount = 0, TTSTotalText = 0;
  std::vector<ModelUsage> ModelUsages;
  std::map<std::string, int64_t> ImageUsages;
  int64_t ImageSearchCount = 0;
  std::map<std::string, int64_t> ImageSearchUsages;
  std::map<std::string, VideoUsage> VideoUsages;
  std::map<std::string, TTSUsage> TTSUsages;
};

}  // namespace rer_over::credit
