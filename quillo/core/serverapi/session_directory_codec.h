// The session directory's records for the record codec: each key once, in the order the backend
// writes it, with the keys that are left out when empty.
#pragma once

#include "quillo/core/serverapi/session_directory.h"
#include "quillo/protocol/codec.h"

namespace base::record {

template <>
struct RecordTraits<quillo::core::serverapi::TandemWorkspace> {
  static constexpr std::string_view Name = "TandemWorkspace";
  static constexpr std::string_view TypeName = "serverapi.TandemWorkspace";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("cwd", s.Cwd);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::TandemSkill> {
  static constexpr std::string_view Name = "TandemSkill";
  static constexpr std::string_view TypeName = "serverapi.TandemSkill";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("description", s.Description);
    v("location", s.Location);
    v("source", s.Source, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::TandemSkills> {
  static constexpr std::string_view Name = "TandemSkills";
  static constexpr std::string_view TypeName = "serverapi.TandemSkills";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dir", s.Dir);
    v("list", s.List, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::TandemMemoryItem> {
  static constexpr std::string_view Name = "TandemMemoryItem";
  static constexpr std::string_view TypeName = "serverapi.TandemMemoryItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("content", s.Content);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::TandemMemory> {
  static constexpr std::string_view Name = "TandemMemory";
  static constexpr std::string_view TypeName = "serverapi.TandemMemory";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dir", s.Dir);
    v("is_new", s.IsNew);
    v("list", s.List, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::TandemConnector> {
  static constexpr std::string_view Name = "TandemConnector";
  static constexpr std::string_view TypeName = "serverapi.TandemConnector";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("type", s.Type);
    v("kind", s.Kind, OmitEmpty);
    v("description", s.Description);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::TandemEnv> {
  static constexpr std::string_view Name = "TandemEnv";
  static constexpr std::string_view TypeName = "serverapi.TandemEnv";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("device_id", s.DeviceID, OmitEmpty);
    v("device_name", s.DeviceName, OmitEmpty);
    v("work_space_dir", s.WorkSpaceDir, OmitEmpty);
    v("workspaces", s.Workspaces, OmitEmpty);
    v("skills", s.Skills, OmitEmpty);
    v("memory", s.Memory, OmitEmpty);
    v("connectors", s.Connectors, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::CreateSessionRequest> {
  static constexpr std::string_view Name = "CreateSessionRequest";
  static constexpr std::string_view TypeName = "serverapi.CreateSessionRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_type", s.SessionType, OmitEmpty);
    v("session_mode", s.SessionMode, OmitEmpty);
    v("agent_version", s.AgentVersion, OmitEmpty);
    v("project_id", s.ProjectID, OmitEmpty);
    v("from_session_id", s.FromSessionID, OmitEmpty);
    v("agent_id", s.AgentID, OmitEmpty);
    v("builtin_agent_id", s.BuiltinAgentID, OmitEmpty);
    v("env", s.Env);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::Session> {
  static constexpr std::string_view Name = "Session";
  static constexpr std::string_view TypeName = "serverapi.Session";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("title", s.Title);
    v("creator_id", s.CreatorID);
    v("company_id", s.CompanyID);
    v("create_time", s.CreateTime);
    v("update_time", s.UpdateTime);
    v("session_type", s.SessionType);
    v("project_id", s.ProjectID);
    v("device_id", s.DeviceID);
    v("group_length", s.GroupLength);
    v("is_pinned", s.IsPinned);
    v("read_status", s.ReadStatus);
    v("status", s.Status);
    v("execution_status", s.ExecutionStatus);
    v("execution_group_id", s.ExecutionGroup);
    v("terminal_status", s.TerminalStatus);
    v("terminal_group_id", s.TerminalGroup);
    v("last_read_group_id", s.LastReadGroup);
    v("extra_info", s.Extra, Raw);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::TandemAgentProfile> {
  static constexpr std::string_view Name = "TandemAgentProfile";
  static constexpr std::string_view TypeName = "serverapi.TandemAgentProfile";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("agent_id", s.AgentID);
    v("name", s.Name);
    v("title", s.Title);
    v("description", s.Description);
    v("instructions", s.Instructions);
    v("builtin_agent_id", s.BuiltinAgentID, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::TandemProjectConfig> {
  static constexpr std::string_view Name = "TandemProjectConfig";
  static constexpr std::string_view TypeName = "serverapi.TandemProjectConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("project_id", s.ProjectID);
    v("agent_id", s.AgentID, OmitEmpty);
    v("name", s.Name);
    v("instructions", s.Instructions);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::TandemSessionEnv> {
  static constexpr std::string_view Name = "TandemSessionEnv";
  static constexpr std::string_view TypeName = "serverapi.TandemSessionEnv";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("work_space_dir", s.WorkSpaceDir);
    v("workspaces", s.Workspaces, OmitEmpty);
    v("skills", s.Skills, OmitEmpty);
    v("memory", s.Memory, OmitEmpty);
    v("wiki_mode", s.WikiMode, OmitEmpty);
    v("memory_enabled", s.MemoryEnabled, OmitEmpty);
    v("agent_profile", s.AgentProfile, OmitEmpty);
    v("project", s.Project, OmitEmpty);
    v("connectors", s.Connectors, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::WikiPageMeta> {
  static constexpr std::string_view Name = "WikiPageMeta";
  static constexpr std::string_view TypeName = "serverapi.WikiPageMeta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("title", s.Title);
    v("summary", s.Summary);
    v("updated", s.Updated, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::WikiSnapshot> {
  static constexpr std::string_view Name = "WikiSnapshot";
  static constexpr std::string_view TypeName = "serverapi.WikiSnapshot";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("pages", s.Pages);
    v("has_more", s.HasMore, OmitEmpty);
    v("core_memory", s.CoreMemory, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::SessionDetail> {
  static constexpr std::string_view Name = "SessionDetail";
  static constexpr std::string_view TypeName = "serverapi.SessionDetail";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("session_title", s.Title);
    v("creator_id", s.CreatorID);
    v("company_id", s.CompanyID);
    v("session_type", s.SessionType);
    v("extra", s.Extra, Raw);
    v("create_time", s.CreateTime);
    v("update_time", s.UpdateTime);
    v("env", s.Env);
    v("resolved_agent_id", s.ResolvedAgentID);
    v("wiki_snapshot", s.WikiSnapshot);
    v("membership", s.Membership);
  }
};

template <>
struct RecordTraits<quillo::core::serverapi::SessionList> {
  static constexpr std::string_view Name = "SessionList";
  static constexpr std::string_view TypeName = "serverapi.SessionList";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("total", s.Total);
    v("list", s.List);
    v("next_cursor", s.NextCursor);
  }
};

}  // namespace base::record
