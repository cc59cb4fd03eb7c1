#include "quillo/memory/phase1/fold.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace quillo::memory::phase1 {

namespace {

constexpr std::string_view kComponentStart = "component.start";
constexpr std::string_view kComponentEnd = "component.end";
constexpr std::string_view kUserInput = "user.input";
constexpr std::string_view kTextComponent = "c_text";
constexpr std::string_view kAskComponent = "c_ask_user_question";
constexpr std::string_view kBashComponent = "c_bash_auth";

// rawValue keeps one JSON value as its bytes ("null" included).
struct rawValue {
  std::string Bytes;
  base::Error UnmarshalJSON(std::string_view raw) {
    Bytes.assign(raw);
    return {};
  }
};

// decodeAs reads data into a fresh record; false when data is empty or does not decode into it.
template <class T>
bool decodeAs(std::string_view data, T& out) {
  if (base::TrimSpace(data).empty()) return false;
  auto got = base::record::Decode<T>(data);
  if (!got) return false;
  out = std::move(*got);
  return true;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string firstNonEmpty(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    const std::string_view t = base::TrimSpace(c);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// hasJSONObject: a value that is there and is neither null nor {}.
bool hasJSONObject(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  return !t.empty() && t != "null" && t != "{}";
}

bool isNullOrEmpty(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  return t.empty() || t == "null";
}

struct groupIDRecord {
  std::string GroupID;
  static constexpr std::string_view kRecordName = "groupIDRecord";
  static constexpr std::string_view kRecordPackage = "phase1";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("group_id", s.GroupID);
  }
};

struct userInputRecord {
  std::string Text;
  std::string AskQuestion;
  std::string BashApproval;
  static constexpr std::string_view kRecordName = "userInputRecord";
  static constexpr std::string_view kRecordPackage = "phase1";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("text", s.Text);
    v("ask_question", s.AskQuestion, base::record::Raw);
    v("bash_approval", s.BashApproval, base::record::Raw);
  }
};

struct fileRecord {
  std::string Name;
  std::string FileName;
  std::string FileID;
  std::string FileSource;
  std::string StoragePath;
  static constexpr std::string_view kRecordName = "fileRecord";
  static constexpr std::string_view kRecordPackage = "phase1";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("file_name", s.FileName);
    v("file_id", s.FileID);
    v("file_source", s.FileSource);
    v("storage_path", s.StoragePath);
  }
};

struct documentRecord {
  std::string ID;
  std::string Name;
  static constexpr std::string_view kRecordName = "documentRecord";
  static constexpr std::string_view kRecordPackage = "phase1";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
  }
};

struct renderRecord {
  std::string Text;
  std::vector<rawValue> Refs;
  std::vector<std::string> FileIDs;
  std::vector<fileRecord> Files;
  std::optional<documentRecord> CurrentDocument;
  static constexpr std::string_view kRecordName = "renderRecord";
  static constexpr std::string_view kRecordPackage = "phase1";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("text", s.Text);
    v("refs", s.Refs);
    v("file_ids", s.FileIDs);
    v("files", s.Files);
    v("current_document", s.CurrentDocument);
  }
};

struct referenceRecord {
  std::string Name;
  std::string Path;
  std::string ID;
  static constexpr std::string_view kRecordName = "referenceRecord";
  static constexpr std::string_view kRecordPackage = "phase1";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("path", s.Path);
    v("id", s.ID);
  }
};

struct componentStartRecord {
  std::string ID;
  std::string GroupID;
  std::string Type;
  std::string Payload;
  static constexpr std::string_view kRecordName = "componentStartRecord";
  static constexpr std::string_view kRecordPackage = "phase1";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("type", s.Type);
    v("payload", s.Payload, base::record::Raw);
  }
};

struct v3ComponentEnd {
  std::string ID;
  std::string GroupID;
  std::string Type;
  std::string FullContent;
  static constexpr std::string_view kRecordName = "v3ComponentEnd";
  static constexpr std::string_view kRecordPackage = "phase1";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("type", s.Type);
    v("full_content", s.FullContent, base::record::AnyValue);
  }
};

struct cardQuestion {
  std::string Question;
  static constexpr std::string_view kRecordName = "cardQuestion";
  static constexpr std::string_view kRecordPackage = "phase1";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("question", s.Question);
  }
};

struct cardPayload {
  std::vector<cardQuestion> Questions;
  static constexpr std::string_view kRecordName = "cardPayload";
  static constexpr std::string_view kRecordPackage = "phase1";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("questions", s.Questions);
  }
};

struct answerQuestion {
  std::string Question;
  std::vector<std::string> Selected;
  static constexpr std::string_view kRecordName = "answerQuestion";
  static constexpr std::string_view kRecordPackage = "phase1";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("question", s.Question);
    v("selected", s.Selected);
  }
};

struct answerPayload {
  bool Skipped = false;
  std::vector<answerQuestion> Questions;
  static constexpr std::string_view kRecordName = "answerPayload";
  static constexpr std::string_view kRecordPackage = "phase1";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("skipped", s.Skipped);
    v("questions", s.Questions);
  }
};

// stringList writes a title and one "- item" line for each item that is not blank.
std::string stringList(std::string_view title, const std::vector<std::string>& items) {
  std::string out(title);
  out += ":";
  for (const auto& item : items) {
    const std::string_view t = base::TrimSpace(item);
    if (t.empty()) continue;
    out += "\n- ";
    out += t;
  }
  return out;
}

std::vector<std::string> referenceLabels(const std::vector<rawValue>& refs) {
  std::vector<std::string> labels;
  for (const auto& ref : refs) {
    std::string text;
    if (!base::record::UnmarshalValue(ref.Bytes, text) && !base::TrimSpace(text).empty()) {
      labels.push_back(std::move(text));
      continue;
    }
    referenceRecord rec;
    if (!decodeAs(ref.Bytes, rec)) continue;
    std::string label = firstNonEmpty({rec.Name, rec.Path, rec.ID});
    const std::string id = trimmed(rec.ID);
    if (!id.empty() && id != label) label += " [id: " + id + "]";
    if (!label.empty()) labels.push_back(std::move(label));
  }
  return labels;
}

std::string fileLabel(const fileRecord& f) {
  std::string label = firstNonEmpty({f.Name, f.FileName, f.StoragePath, f.FileID});
  const std::string path = trimmed(f.StoragePath);
  const std::string id = trimmed(f.FileID);
  const std::string source = trimmed(f.FileSource);
  if (!path.empty() && path != label) label = trimmed(label + " (" + path + ")");
  if (!id.empty() && id != label) label = trimmed(label + " [id: " + id + "]");
  if (!source.empty()) label = trimmed(label + " [source: " + source + "]");
  return label;
}

bool matchesMarkedFragment(std::string_view text, std::string_view prefix, std::string_view suffix) {
  const std::string_view t = base::TrimSpace(text);
  if (t.size() < prefix.size() + suffix.size()) return false;
  return base::EqualFold(t.substr(0, prefix.size()), prefix) &&
         base::EqualFold(t.substr(t.size() - suffix.size()), suffix);
}

// folder holds the state of one fold.
class folder {
 public:
  Stage1Conversation Run(const std::vector<conversationEvent>& events) {
    for (size_t i = 0; i < events.size(); ++i) step(events[i], i + 1);
    for (const auto& t : out_.Turns) {
      if (t.FinalAssistant.empty()) continue;
      out_.Decisions.push_back(EvidenceDecision{
          .EventType = std::string(kComponentEnd),
          .MessageID = t.AssistantMessageID,
          .GroupID = t.SourceGroupIDs.empty() ? std::string() : t.SourceGroupIDs.back(),
          .LogicalTurnID = t.ID,
          .Category = "assistant_final",
          .Decision = "candidate",
          .Reason = "last_complete_c_text",
          .OriginalBytes = static_cast<int64_t>(t.FinalAssistant.size()),
      });
    }
    return std::move(out_);
  }

 private:
  struct pendingControl {
    std::string kind;
    size_t turn = 0;
    std::string payload;  // the question card's start payload
  };

  void link(const std::string& group, size_t turn) {
    if (group.empty()) return;
    groups_[group] = turn;
    auto& ids = out_.Turns[turn].SourceGroupIDs;
    if (std::find(ids.begin(), ids.end(), group) == ids.end()) ids.push_back(group);
  }

  std::optional<size_t> lookup(const std::string& group) const {
    if (!group.empty()) {
      if (auto it = groups_.find(group); it != groups_.end()) return it->second;
    }
    return current_;
  }

  void decide(const conversationEvent& ev, std::string messageID, const std::string& group,
              std::string turnID, std::string_view category, std::string_view decision, std::string reason,
              size_t bytes) {
    out_.Decisions.push_back(EvidenceDecision{
        .EventType = std::string(ev.EventType),
        .MessageID = std::move(messageID),
        .GroupID = group,
        .LogicalTurnID = std::move(turnID),
        .Category = std::string(category),
        .Decision = std::string(decision),
        .Reason = std::move(reason),
        .OriginalBytes = static_cast<int64_t>(bytes),
    });
  }

  void step(const conversationEvent& ev, size_t position) {
    const std::string group = eventGroupID(ev.GroupID, ev.Data);
    if (ev.EventType == "error" || ev.EventType == "force.stop") {
      const auto t = lookup(group);
      if (!t) return;
      LogicalTurn& turn = out_.Turns[*t];
      turn.Status = std::string(ev.EventType == "error" ? TurnFailed : TurnInterrupted);
      turn.PendingControl.clear();
      if (pending_ && pending_->turn == *t) pending_.reset();
      return;
    }
    if (ev.EventType == kUserInput) return userInput(ev, group, position);
    if (ev.EventType == kComponentStart || ev.EventType == kComponentEnd) return component(ev, group);
  }

  void userInput(const conversationEvent& ev, const std::string& group, size_t position) {
    const decodedUserInput u = decodeStage1UserInput(ev.Data);
    if (pending_ && ((pending_->kind == ControlAsk && u.HasAnswer) ||
                     (pending_->kind == ControlBash && u.ApprovalOnly))) {
      const pendingControl p = std::move(*pending_);
      pending_.reset();
      link(group, p.turn);
      LogicalTurn& turn = out_.Turns[p.turn];
      if (p.kind == ControlAsk) {
        for (auto& q : pairAnsweredQuestions(p.payload, u.Answer, ev.MessageID)) {
          turn.AnsweredQuestions.push_back(std::move(q));
        }
      }
      turn.PendingControl.clear();
      turn.Status = std::string(TurnPending);
      decide(ev, std::string(ev.MessageID), group, turn.ID, "control_answer", "merged",
             p.kind + "_continuation", u.Rendered.size());
      current_ = p.turn;
      return;
    }
    std::string rendered = trimmed(u.Rendered);
    if (rendered.empty() || isMemoryExcludedFragment(rendered)) {
      const bool control = u.HasAnswer || u.HasApproval;
      decide(ev, std::string(ev.MessageID), group, "", "user", "dropped",
             control ? "unmatched_control_answer" : "empty_user_input", 0);
      current_.reset();
      return;
    }
    const size_t bytes = rendered.size();
    out_.Turns.push_back(LogicalTurn{
        .ID = group.empty() ? "turn-" + std::to_string(position) : group,
        .Status = std::string(TurnPending),
        .InitialUser = std::move(rendered),
        .UserMessageID = std::string(ev.MessageID),
    });
    const size_t t = out_.Turns.size() - 1;
    link(group, t);
    decide(ev, std::string(ev.MessageID), group, out_.Turns[t].ID, "human_user", "candidate", "initial_user",
           bytes);
    current_ = t;
    pending_.reset();
  }

  void component(const conversationEvent& ev, const std::string& group) {
    componentEvent c = decodeComponentEvent(ev.EventType, ev.Data);
    const auto t = lookup(group);
    if (!t) {
      decide(ev, firstNonEmpty({c.ID, ev.MessageID}), group, "", "component", "dropped", "no_logical_turn",
             0);
      return;
    }
    link(group, *t);
    LogicalTurn& turn = out_.Turns[*t];
    if (c.Type == kTextComponent) {
      if (ev.EventType != kComponentEnd) return;
      std::string text = trimmed(c.Content);
      if (text.empty()) return;
      if (!turn.PendingControl.empty()) {
        decide(ev, firstNonEmpty({c.ID, ev.MessageID}), group, turn.ID, "assistant", "dropped",
               "assistant_before_control_resume", text.size());
        return;
      }
      if (!turn.FinalAssistant.empty()) {
        decide(ev, turn.AssistantMessageID, group, turn.ID, "assistant", "dropped",
               "superseded_intermediate_assistant", turn.FinalAssistant.size());
      }
      turn.FinalAssistant = std::move(text);
      turn.AssistantMessageID = firstNonEmpty({c.ID, ev.MessageID});
      turn.Status = std::string(TurnCompleted);
      return;
    }
    if (c.Type == kAskComponent || c.Type == kBashComponent) {
      if (!turn.FinalAssistant.empty()) {
        decide(ev, turn.AssistantMessageID, group, turn.ID, "assistant", "dropped",
               "pre_control_intermediate_assistant", turn.FinalAssistant.size());
        turn.FinalAssistant.clear();
        turn.AssistantMessageID.clear();
      }
      const bool ask = c.Type == kAskComponent;
      turn.PendingControl = std::string(ask ? ControlAsk : ControlBash);
      turn.Status = std::string(TurnPending);
      decide(ev, firstNonEmpty({c.ID, ev.MessageID}), group, turn.ID, "control", "link_only",
             ask ? "ask_user_question" : "bash_authorization", 0);
      pending_ =
          pendingControl{.kind = turn.PendingControl, .turn = *t, .payload = ask ? std::move(c.Payload) : ""};
      return;
    }
    if (!c.Type.empty()) {
      decide(ev, firstNonEmpty({c.ID, ev.MessageID}), group, turn.ID, "component", "dropped",
             "non_evidence_component", 0);
    }
  }

  Stage1Conversation out_;
  std::optional<size_t> current_;
  std::optional<pendingControl> pending_;
  std::map<std::string, size_t, std::less<>> groups_;
};

}  // namespace

std::vector<conversationEvent> FromEventRecords(const std::vector<source::EventRecordInput>& events) {
  std::vector<conversationEvent> out;
  out.reserve(events.size());
  for (const auto& ev : events) {
    out.push_back(conversationEvent{ev.EventType, ev.GroupID, ev.MessageID, ev.Data});
  }
  return out;
}

std::string eventGroupID(std::string_view groupID, std::string_view payload) {
  std::string group = trimmed(groupID);
  if (!group.empty()) return group;
  groupIDRecord rec;
  if (!decodeAs(payload, rec)) return {};
  return trimmed(rec.GroupID);
}

decodedUserInput decodeStage1UserInput(std::string_view data) {
  decodedUserInput u;
  std::map<std::string, rawValue> members;
  if (base::TrimSpace(data).empty() || base::record::UnmarshalValue(data, members)) {
    u.Text = u.Rendered = trimmed(data);
    return u;
  }
  std::string_view payload = data;
  for (std::string_view key : {"agent_input", "AgentInput"}) {
    auto it = members.find(std::string(key));
    if (it != members.end() && !isNullOrEmpty(it->second.Bytes)) {
      payload = it->second.Bytes;
      break;
    }
  }
  userInputRecord rec;
  if (decodeAs(payload, rec)) {
    u.Text = std::move(rec.Text);
    u.Answer = std::move(rec.AskQuestion);
    u.HasAnswer = hasJSONObject(u.Answer);
    u.HasApproval = hasJSONObject(rec.BashApproval);
    u.ApprovalOnly = u.HasApproval && base::TrimSpace(u.Text).empty();
  }
  u.Rendered = renderSmartDeskInput(payload);
  return u;
}

std::string renderSmartDeskInput(std::string_view payload) {
  renderRecord rec;
  if (!decodeAs(payload, rec)) return trimmed(payload);
  std::vector<std::string> sections;
  const std::string text = trimmed(rec.Text);
  if (!text.empty() && !isMemoryExcludedFragment(text)) sections.push_back(text);
  if (auto labels = referenceLabels(rec.Refs); !labels.empty())
    sections.push_back(stringList("References", labels));
  std::vector<std::string> files;
  for (const auto& f : rec.Files) {
    if (std::string label = fileLabel(f); !label.empty()) files.push_back(std::move(label));
  }
  if (!files.empty()) sections.push_back(stringList("Files", files));
  if (!rec.FileIDs.empty()) sections.push_back(stringList("File IDs", rec.FileIDs));
  if (rec.CurrentDocument) {
    std::string label = firstNonEmpty({rec.CurrentDocument->Name, rec.CurrentDocument->ID});
    const std::string id = trimmed(rec.CurrentDocument->ID);
    if (!id.empty() && id != label) label += " [id: " + id + "]";
    if (!label.empty()) sections.push_back("Current document: " + label);
  }
  return base::Join(sections, "\n\n");
}

componentEvent decodeComponentEvent(std::string_view eventType, std::string_view payload) {
  if (eventType == kComponentStart) {
    componentStartRecord rec;
    if (!decodeAs(payload, rec)) return {};
    return componentEvent{
        .Type = std::move(rec.Type), .ID = std::move(rec.ID), .Payload = std::move(rec.Payload)};
  }
  v3ComponentEnd rec;
  if (!decodeAs(payload, rec)) return {};
  return componentEvent{
      .Type = std::move(rec.Type), .ID = std::move(rec.ID), .Content = contentString(rec.FullContent)};
}

std::vector<AnsweredQuestion> pairAnsweredQuestions(std::string_view card, std::string_view answer,
                                                    std::string_view messageID) {
  cardPayload asked;
  (void)decodeAs(card, asked);  // a card that does not decode has no questions
  answerPayload given;
  if (!decodeAs(answer, given) || given.Skipped) return {};
  std::vector<AnsweredQuestion> out;
  for (size_t i = 0; i < given.Questions.size(); ++i) {
    const auto& q = given.Questions[i];
    std::string question = trimmed(q.Question);
    if (question.empty() && i < asked.Questions.size()) question = trimmed(asked.Questions[i].Question);
    std::vector<std::string> answers;
    for (const auto& s : q.Selected) {
      if (std::string a = trimmed(s); !a.empty()) answers.push_back(std::move(a));
    }
    if (question.empty() || answers.empty()) continue;
    out.push_back(AnsweredQuestion{
        .Question = std::move(question), .Answers = std::move(answers), .MessageID = std::string(messageID)});
  }
  return out;
}

bool isMemoryExcludedFragment(std::string_view text) {
  return matchesMarkedFragment(text, "# AGENTS.md instructions", "</INSTRUCTIONS>") ||
         matchesMarkedFragment(text, "<skill>", "</skill>");
}

Stage1Conversation normalizeStage1Conversation(const std::vector<conversationEvent>& events) {
  return folder().Run(events);
}

}  // namespace quillo::memory::phase1
