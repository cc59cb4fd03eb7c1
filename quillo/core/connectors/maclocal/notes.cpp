// The notes tools over the layer's own store: notes found by name or read by id, created,
// replaced whole and deleted. A note's name is the first line of its HTML body.
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fmt.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "quillo/core/connectors/maclocal/store.h"

namespace quillo::core::connectors::maclocal {

namespace {

using memory::sqlite::Conn;

std::string noteText(const nlohmann::json& args, std::string_view key) {
  const auto* v = base::json::FindMember(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

nlohmann::json noteRecord(const std::string& id, const std::string& body) {
  return {{"body", body}, {"id", id}, {"name", NoteName(body)}};
}

base::Result<std::optional<std::string>> noteBody(const base::Context& ctx, Conn& c, const std::string& id) {
  auto rows = c.Query(ctx, "SELECT body FROM notes WHERE id = ?", {id});
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) {
    if (auto err = rows->Err()) return std::unexpected(err);
    return std::optional<std::string>();
  }
  return std::optional<std::string>(rows->Text(0));
}

base::Result<nlohmann::json> queryNotes(const base::Context& ctx, Conn& c, const nlohmann::json& args) {
  const std::string fragment = base::ToLower(noteText(args, "name"));
  auto rows = c.Query(ctx, "SELECT id, body FROM notes ORDER BY seq, id");
  if (!rows) return std::unexpected(rows.error());
  nlohmann::json out = nlohmann::json::array();
  while (rows->Next()) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    std::string name = NoteName(rows->Text(1));
    if (base::ToLower(name).find(fragment) == std::string::npos) continue;
    out.push_back({{"id", rows->Text(0)}, {"name", std::move(name)}});
  }
  if (auto err = rows->Err()) return std::unexpected(err);
  return out;
}

}  // namespace

base::Result<nlohmann::json> ServeNotes(const base::Context& ctx, LocalStore& store, const std::string& tool,
                                        const nlohmann::json& args) {
  Conn& c = store.Conn();
  const std::string id = noteText(args, "id");
  auto answer = [&]() -> base::Result<nlohmann::json> {
    if (auto err = ctx.Err()) return std::unexpected(err);
    if (tool == "query_notes" && id.empty()) return queryNotes(ctx, c, args);
    if (tool == "create_note") {
      const std::string newID = NewItemID();
      const std::string body = noteText(args, "body");
      auto err = store.Tx(ctx, [&]() -> base::Error {
        auto r = c.Exec(ctx, "INSERT INTO notes (id, body, seq) VALUES (?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM notes))",
                        {newID, body});
        return r ? base::Error() : r.error();
      });
      if (err) return std::unexpected(err);
      return noteRecord(newID, body);
    }
    if (tool != "query_notes" && tool != "update_note" && tool != "delete_note") {
      return std::unexpected(base::Errorf("备忘录当前版本不支持所需操作 %s", tool));
    }
    auto body = noteBody(ctx, c, id);
    if (!body) return std::unexpected(body.error());
    if (!*body) return std::unexpected(base::New("未找到笔记"));
    if (tool == "delete_note") {
      auto err = store.Tx(ctx, [&]() -> base::Error {
        if (auto r = c.Exec(ctx, "DELETE FROM note_attachments WHERE note_id = ?", {id}); !r) return r.error();
        auto r = c.Exec(ctx, "DELETE FROM notes WHERE id = ?", {id});
        return r ? base::Error() : r.error();
      });
      if (err) return std::unexpected(err);
      return nlohmann::json("执行成功");
    }
    if (tool == "update_note") {
      auto attached = c.QueryRow(ctx, "SELECT COUNT(*) FROM note_attachments WHERE note_id = ?", {id});
      if (!attached) return std::unexpected(attached.error());
      const int64_t count = attached->Int(0);
      attached->Close();
      if (count > 0) return std::unexpected(base::New("含附件的笔记不支持全文替换"));
      if (base::ToLower(**body).find("<table") != std::string::npos) {
        return std::unexpected(base::New("含表格的笔记不支持全文替换"));
      }
      const std::string replacement = noteText(args, "body");
      auto err = store.Tx(ctx, [&]() -> base::Error {
        auto r = c.Exec(ctx, "UPDATE notes SET body = ? WHERE id = ?", {replacement, id});
        return r ? base::Error() : r.error();
      });
      if (err) return std::unexpected(err);
      return noteRecord(id, replacement);
    }
    return noteRecord(id, **body);
  }();
  if (!answer) return std::unexpected(StoreFailure(ctx, answer.error()));
  return answer;
}

}  // namespace quillo::core::connectors::maclocal
