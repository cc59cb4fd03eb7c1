#include "nex/fulllink/types/types.h"

#include "base/fmt.h"
#include "base/time.h"

namespace nex::fulllink::types {

std::string_view LevelName(Level l) {
  switch (l) {
    case TraceLevel:
      return "TRACE";
    case DebugLevel:
      return "DEBUG";
    case InfoLevel:
      return "INFO";
    case WarnLevel:
      return "WARN";
    case ErrorLevel:
      return "ERROR";
    case DPanicLevel:
      return "DPANIC";
    case PanicLevel:
      return "PANIC";
    case FatalLevel:
      return "FATAL";
    default:
      return {};
  }
}

std::string String(Level l) {
  std::string_view name = LevelName(l);
  if (!name.empty()) return std::string(name);
  return base::Sprintf("LEVEL(%d)", static_cast<int>(l));
}

bool IsReservedKey(std::string_view key) {
  for (std::string_view k : ReservedKeys) {
    if (k == key) return true;
  }
  return false;
}

bool Value::IsEmpty() const {
  switch (kind()) {
    case Kind::String:
      return AsString().empty();
    case Kind::Bytes:
      return AsBytes().empty();
    case Kind::StringMap:
      return AsStringMap().empty();
    default:
      return false;
  }
}

std::string FmtMsg::Format() const {
  using K = Value::Kind;
  std::vector<base::FmtArg> fa;
  fa.reserve(args.size());
  std::vector<std::string> texts;  // keeps error and duration texts alive while formatting
  texts.reserve(args.size());
  for (const Value& a : args) {
    switch (a.kind()) {
      case K::String:
        fa.emplace_back(a.AsString());
        break;
      case K::Bytes:
        fa.emplace_back(a.AsBytes());
        break;
      case K::Int:
        fa.emplace_back(a.AsInt());
        break;
      case K::Uint:
        fa.emplace_back(a.AsUint());
        break;
      case K::Float:
        fa.emplace_back(a.AsFloat());
        break;
      case K::Bool:
        fa.emplace_back(a.AsBool());
        break;
      case K::Error:
        fa.emplace_back(a.AsError());
        break;
      case K::Duration:
        fa.emplace_back(texts.emplace_back(base::FormatDuration(a.AsDuration())));
        break;
      default:
        fa.emplace_back();
        break;
    }
  }
  return base::SprintfArgs(format, fa);
}

}  // namespace nex::fulllink::types
