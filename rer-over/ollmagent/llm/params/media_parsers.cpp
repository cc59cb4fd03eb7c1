// The result parsers of the media protocols: streaming recognition (Doubao, Tencent, AWS) and file
// recognition (Doubao).
#include <cmath>
#include <memory>
#include <set>
#include <string>

#include "base/strings.h"
#include "rer-over/ollmagent/llm/params/behavior.h"

namespace rer_over::ollmagent::llm::params::internal {

namespace {

using pkg::collections::Any;
using pkg::collections::AnyMap;
using pkg::collections::AnyMapPtr;

std::string_view anyKindName(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Bool:
      return "bool";
    case Any::Kind::String:
      return "string";
    case Any::Kind::List:
      return "array";
    case Any::Kind::Map:
      return "object";
    case Any::Kind::Null:
      return "null";
    default:
      return "number";
  }
}

// answerReader reads members of a decoded answer by type. A member that is absent or null reads as
// the empty value; a member of another type records the first mismatch.
struct answerReader {
  base::Error err;

  const Any* member(const AnyMapPtr& obj, const std::string& key) {
    if (!obj) return nullptr;
    auto [v, ok] = obj->Get(key);
    if (!ok || v.IsNull()) return nullptr;
    held.push_back(std::make_unique<Any>(std::move(v)));
    return held.back().get();
  }
  void mismatch(const Any& v, std::string_view type, std::string_view field) {
    if (!err) err = base::Error(std::make_shared<pkg::collections::UnmarshalTypeError>(
                        std::string(anyKindName(v)), std::string(type), std::string(field)));
  }
  AnyMapPtr object(const AnyMapPtr& obj, const std::string& key) {
    const Any* v = member(obj, key);
    if (!v) return nullptr;
    if (v->kind() != Any::Kind::Map) {
      mismatch(*v, "object", key);
      return nullptr;
    }
    return v->AsMap();
  }
  std::string text(const AnyMapPtr& obj, const std::string& key) {
    const Any* v = member(obj, key);
    if (!v) return {};
    if (v->kind() != Any::Kind::String) {
      mismatch(*v, "string", key);
      return {};
    }
    return v->AsString();
  }
  int64_t integer(const AnyMapPtr& obj, const std::string& key) {
    const Any* v = member(obj, key);
    if (!v) return 0;
    switch (v->kind()) {
      case Any::Kind::Int:
        return v->AsInt();
      case Any::Kind::Uint:
        return static_cast<int64_t>(v->AsUint());
      case Any::Kind::Double:
        if (std::trunc(v->AsDouble()) == v->AsDouble() && std::fabs(v->AsDouble()) < 9.2e18) {
          return static_cast<int64_t>(v->AsDouble());
        }
        break;
      default:
        break;
    }
    mismatch(*v, "int64", key);
    return 0;
  }
  bool boolean(const AnyMapPtr& obj, const std::string& key) {
    const Any* v = member(obj, key);
    if (!v) return false;
    if (v->kind() != Any::Kind::Bool) {
      mismatch(*v, "bool", key);
      return false;
    }
    return v->AsBool();
  }
  // objects is a list member whose elements are objects (null elements read as empty objects).
  std::vector<AnyMapPtr> objects(const AnyMapPtr& obj, const std::string& key) {
    const Any* v = member(obj, key);
    if (!v) return {};
    if (v->kind() != Any::Kind::List) {
      mismatch(*v, "array", key);
      return {};
    }
    std::vector<AnyMapPtr> out;
    for (const auto& e : v->AsList()) {
      if (e.IsNull()) {
        out.push_back(std::make_shared<AnyMap>());
      } else if (e.kind() == Any::Kind::Map) {
        out.push_back(e.AsMap());
      } else {
        mismatch(e, "object", key);
        return {};
      }
    }
    return out;
  }

  std::vector<std::unique_ptr<Any>> held;
};

// decodeAnswer decodes one JSON object; "null" is an empty answer.
base::Result<AnyMapPtr> decodeAnswer(std::string_view raw) {
  auto m = std::make_shared<AnyMap>();
  if (base::Error err = m->UnmarshalJSON(raw)) return std::unexpected(err);
  return m;
}

struct doubaoUtterance {
  std::string text;
  int64_t start = 0;
  int64_t end = 0;
  bool definite = false;
};

// doubaoASRParser delivers each final utterance once, by its start time, for one stream.
class doubaoASRParser {
 public:
  base::Result<std::vector<ASRFrameResultPtr>> operator()(std::string_view raw) {
    std::vector<ASRFrameResultPtr> out;
    if (raw.empty()) return out;
    auto answer = decodeAnswer(raw);
    if (!answer) return std::unexpected(answer.error());
    answerReader r;
    const int64_t duration = r.integer(r.object(*answer, "audio_info"), "duration");
    const AnyMapPtr result = r.object(*answer, "result");
    const std::string wholeText = r.text(result, "text");
    std::vector<doubaoUtterance> utterances;
    for (const auto& u : r.objects(result, "utterances")) {
      utterances.push_back({.text = r.text(u, "text"),
                            .start = r.integer(u, "start_time"),
                            .end = r.integer(u, "end_time"),
                            .definite = r.boolean(u, "definite")});
    }
    if (r.err) return std::unexpected(r.err);
    for (const auto& u : utterances) {
      if (u.text.empty()) continue;
      if (!u.definite) {
        out.push_back(NewASRFrameResult(u.text, false, u.start, u.end));
      } else if (delivered_->insert(u.start).second) {
        *finalSent_ = true;
        out.push_back(NewASRFrameResult(u.text, true, u.start, u.end));
      }
    }
    if (out.empty() && !*finalSent_ && duration > 0 && !wholeText.empty()) {
      *finalSent_ = true;
      out.push_back(NewASRFrameResult(wholeText, true, 0, 0));
    }
    return out;
  }

 private:
  // Shared so that copies of the parser (std::function copies it) keep one state.
  std::shared_ptr<std::set<int64_t>> delivered_ = std::make_shared<std::set<int64_t>>();
  std::shared_ptr<bool> finalSent_ = std::make_shared<bool>(false);
};

}  // namespace

ParseASRResultFunc parseDoubaoASRResult() { return doubaoASRParser(); }

ParseASRResultFunc parseTencentASRResult() {
  return [](std::string_view raw) -> base::Result<std::vector<ASRFrameResultPtr>> {
    auto answer = decodeAnswer(raw);
    if (!answer) return std::unexpected(answer.error());
    answerReader r;
    const AnyMapPtr result = r.object(*answer, "result");
    const int64_t slice = r.integer(result, "slice_type");
    const std::string text = r.text(result, "voice_text_str");
    if (r.err) return std::unexpected(r.err);
    std::vector<ASRFrameResultPtr> out;
    if (slice == 2) out.push_back(NewASRFrameResult(text, true, 0, 0));
    return out;
  };
}

ParseASRResultFunc parseAWSASRResult() {
  return [](std::string_view raw) -> base::Result<std::vector<ASRFrameResultPtr>> {
    auto answer = decodeAnswer(raw);
    if (!answer) return std::unexpected(answer.error());
    answerReader r;
    const auto results = r.objects(r.object(*answer, "Transcript"), "Results");
    std::vector<ASRFrameResultPtr> out;
    if (r.err) return std::unexpected(r.err);
    if (results.empty()) return out;
    const bool partial = r.boolean(results.front(), "IsPartial");
    const auto alternatives = r.objects(results.front(), "Alternatives");
    if (r.err) return std::unexpected(r.err);
    if (partial || alternatives.empty()) return out;
    std::string text = r.text(alternatives.front(), "Transcript");
    if (r.err) return std::unexpected(r.err);
    out.push_back(NewASRFrameResult(std::move(text), true, 0, 0));
    return out;
  };
}

base::Result<ASRFileResultData> parseDoubaoASRFileResult(std::string_view raw) {
  ASRFileResultData data;
  if (raw.empty()) return data;
  auto answer = decodeAnswer(raw);
  if (!answer) return std::unexpected(answer.error());
  answerReader r;
  const AnyMapPtr result = r.object(*answer, "result");
  data.Text = r.text(result, "text");
  data.AudioTime = r.integer(r.object(*answer, "audio_info"), "duration");
  data.DetectedLanguage = r.text(r.object(result, "additions"), "lid_lang");
  for (const auto& u : r.objects(result, "utterances")) {
    ASRFileSegment s{.StartTimeMs = r.integer(u, "start_time"),
                     .EndTimeMs = r.integer(u, "end_time"),
                     .Text = r.text(u, "text"),
                     .SpeakerID = {}};
    if (AnyMapPtr additions = r.object(u, "additions")) {
      auto [speaker, ok] = additions->Get("speaker");
      if (ok && speaker.kind() == Any::Kind::String) s.SpeakerID = speaker.AsString();
    }
    data.Segments.push_back(std::move(s));
  }
  if (r.err) return std::unexpected(r.err);
  return data;
}

}  // namespace rer_over::ollmagent::llm::params::internal
