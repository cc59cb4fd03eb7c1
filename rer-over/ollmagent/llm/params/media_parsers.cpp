// The result parsers of the media protocols: streaming recognition (Doubao, Tencent, AWS) and file
// recognition (Doubao).
#include <cmath>
#include <memory>
#include <set>
#include <string>

#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/params/behavior.h"

namespace rer_over::ollmagent::llm::params::internal {

namespace {

using Doc = nlohmann::ordered_json;

// answerReader reads members of a decoded answer by type. A member that is absent or null reads as
// the empty value; a member of another type records the first mismatch.
struct answerReader {
  base::Error err;

  const Doc* member(const Doc* obj, const std::string& key) {
    if (!obj) return nullptr;
    const Doc* v = base::json::FindMember(*obj, key);
    if (!v || v->is_null()) return nullptr;
    return v;
  }
  void mismatch(const Doc& v, std::string_view type, std::string_view field) {
    if (!err) err = base::Error(std::make_shared<base::record::TypeMismatch>(
                        std::string(base::json::KindName(v)), std::string(type), std::string(field)));
  }
  const Doc* object(const Doc* obj, const std::string& key) {
    const Doc* v = member(obj, key);
    if (!v) return nullptr;
    if (!v->is_object()) {
      mismatch(*v, "object", key);
      return nullptr;
    }
    return v;
  }
  std::string text(const Doc* obj, const std::string& key) {
    const Doc* v = member(obj, key);
    if (!v) return {};
    if (!v->is_string()) {
      mismatch(*v, "string", key);
      return {};
    }
    return v->get<std::string>();
  }
  int64_t integer(const Doc* obj, const std::string& key) {
    const Doc* v = member(obj, key);
    if (!v) return 0;
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
      return v->get<int64_t>();
    } else if (v->is_number_float()) {
      const double d = v->get<double>();
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    }
    mismatch(*v, "int64", key);
    return 0;
  }
  bool boolean(const Doc* obj, const std::string& key) {
    const Doc* v = member(obj, key);
    if (!v) return false;
    if (!v->is_boolean()) {
      mismatch(*v, "bool", key);
      return false;
    }
    return v->get<bool>();
  }
  // objects is a list member whose elements are objects (null elements read as empty objects).
  std::vector<const Doc*> objects(const Doc* obj, const std::string& key) {
    static const Doc empty = Doc::object();
    const Doc* v = member(obj, key);
    if (!v) return {};
    if (!v->is_array()) {
      mismatch(*v, "array", key);
      return {};
    }
    std::vector<const Doc*> out;
    for (const auto& e : *v) {
      if (e.is_null()) {
        out.push_back(&empty);
      } else if (e.is_object()) {
        out.push_back(&e);
      } else {
        mismatch(e, "object", key);
        return {};
      }
    }
    return out;
  }
};

// decodeAnswer decodes one JSON object; "null" is an empty answer.
base::Result<Doc> decodeAnswer(std::string_view raw) {
  auto doc = base::json::ParseOrdered(raw);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_null()) return Doc::object();
  if (!doc->is_object()) {
    return std::unexpected(base::Error(std::make_shared<base::record::TypeMismatch>(
        std::string(base::json::KindName(*doc)), "map[string]interface {}")));
  }
  return doc;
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
    const int64_t duration = r.integer(r.object(&*answer, "audio_info"), "duration");
    const Doc* result = r.object(&*answer, "result");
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
    const Doc* result = r.object(&*answer, "result");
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
    const auto results = r.objects(r.object(&*answer, "Transcript"), "Results");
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
  const Doc* result = r.object(&*answer, "result");
  data.Text = r.text(result, "text");
  data.AudioTime = r.integer(r.object(&*answer, "audio_info"), "duration");
  data.DetectedLanguage = r.text(r.object(result, "additions"), "lid_lang");
  for (const auto& u : r.objects(result, "utterances")) {
    ASRFileSegment s{.StartTimeMs = r.integer(u, "start_time"),
                     .EndTimeMs = r.integer(u, "end_time"),
                     .Text = r.text(u, "text"),
                     .SpeakerID = {}};
    if (const Doc* additions = r.object(u, "additions")) {
      if (const Doc* speaker = base::json::FindMember(*additions, "speaker"); speaker && speaker->is_string())
        s.SpeakerID = speaker->get<std::string>();
    }
    data.Segments.push_back(std::move(s));
  }
  if (r.err) return std::unexpected(r.err);
  return data;
}

}  // namespace rer_over::ollmagent::llm::params::internal
