#include "rer-over/pkg/logs/value.h"

#include <array>

namespace rer_over::pkg::logs {

namespace {

void formatFunction(const void*, base::FmtState& f, char) { f.Write("<func>"); }

}  // namespace

Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(const char* s) {
  if (s) v_ = std::string(s);
}
Value::Value(std::string s) : v_(std::move(s)) {}
Value::Value(std::string_view s) : v_(std::string(s)) {}
Value::Value(char c) : v_(std::string(1, c)) {}
Value::Value(bool b) : v_(b) {}
Value::Value(IntTag, int64_t i) : v_(i) {}
Value::Value(UintTag, uint64_t u) : v_(u) {}
Value::Value(double f) : v_(f) {}
Value::Value(float f) : v_(f) {}
Value::Value(const base::Error& err) {
  if (err) v_ = err;
}
Value::Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
Value::Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
Value::Value(Function) : v_(Function{}) {}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

double Value::AsFloat() const {
  if (const auto* f = std::get_if<float>(&v_)) return *f;
  return std::get<double>(v_);
}

base::FmtArg Value::Arg() const {
  struct Visitor {
    const Value* self;
    base::FmtArg operator()(const std::monostate&) const { return {}; }
    base::FmtArg operator()(const std::string& s) const { return base::FmtArg(std::string_view(s)); }
    base::FmtArg operator()(int64_t i) const { return base::FmtArg(i); }
    base::FmtArg operator()(uint64_t u) const { return base::FmtArg(u); }
    base::FmtArg operator()(double d) const { return base::FmtArg(d); }
    base::FmtArg operator()(float f) const { return base::FmtArg(f); }
    base::FmtArg operator()(bool b) const { return base::FmtArg(b); }
    base::FmtArg operator()(const base::Error& e) const { return base::FmtArg(e); }
    base::FmtArg operator()(const std::shared_ptr<const Map>& m) const { return base::FmtArg(*m); }
    base::FmtArg operator()(const std::shared_ptr<const List>& l) const { return base::FmtArg(*l); }
    base::FmtArg operator()(const Function&) const {
      return base::FmtArg::Custom(self, &formatFunction, "func()");
    }
  };
  return std::visit(Visitor{this}, v_);
}

void Value::Format(base::FmtState& f, char verb) const { f.Print(Arg(), verb); }

std::string Value::Text() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  const std::array<base::FmtArg, 1> args{Arg()};
  return base::SprintfArgs("%v", args);
}

bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (a.IsMap()) return a.AsMap() == b.AsMap();
  if (std::holds_alternative<std::shared_ptr<const Value::List>>(a.v_)) return a.AsList() == b.AsList();
  return a.v_ == b.v_;
}

void ForEachPair(const KVs& kvs, const std::function<void(const std::string&, const Value&)>& fn) {
  for (size_t i = 0; i + 1 < kvs.size(); i += 2) {
    if (!kvs[i].IsString()) continue;
    fn(kvs[i].AsString(), kvs[i + 1]);
  }
}

Fields Fields::WithValues(const std::vector<Value>& kvs) const {
  Fields out(*this);
  ForEachPair(kvs, [&](const std::string& k, const Value& v) { out.insert_or_assign(k, v); });
  return out;
}

}  // namespace rer_over::pkg::logs

template class std::vector<rer_over::pkg::logs::Value>;
template class std::map<std::string, rer_over::pkg::logs::Value, std::less<>>;
