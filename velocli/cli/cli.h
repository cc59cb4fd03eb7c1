// The parsed command line of velocli: Cli, its optional command (none starts the MCP server mode)
// and the records of the commands. Like the action records, every command lists its fields once,
// under the ids of its grammar's arguments (Fields); an action-holding command hands its level to
// the action record (Fields calls v.sub).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velocli/cli/actions.h"

namespace velocli::cli {

struct ImageAction {
  struct Extract {
    std::string file;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("file", s.file);
    }
  };
  std::variant<Extract> action;
};

struct Commands {
  struct Doc {
    DocAction action;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v.sub(s.action.action);
    }
  };
  struct Sheet {
    SheetAction action;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v.sub(s.action.action);
    }
  };
  struct Ppt {
    PptAction action;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v.sub(s.action.action);
    }
  };
  struct Pdf {
    PdfAction action;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v.sub(s.action.action);
    }
  };
  struct View {
    std::string file;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("file", s.file);
    }
  };
  struct Schema {  // also "describe"
    std::optional<std::string> command_name;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("command_name", s.command_name);
    }
  };
  struct Doctor {
    template <class S, class V>
    static void Fields(S&, V&) {}
  };
  struct Auth {
    bool status = false;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("status", s.status);
    }
  };
  struct List {
    template <class S, class V>
    static void Fields(S&, V&) {}
  };
  struct Run {
    std::string command;
    std::optional<std::string> input, output, args;
    std::vector<std::string> extra;  // every word after the first extra one
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("command", s.command);
      v("input", s.input);
      v("output", s.output);
      v("args", s.args);
      v("extra", s.extra);
    }
  };
  struct Install {
    std::string agent;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("agent", s.agent);
    }
  };
  struct Uninstall {
    std::string agent;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("agent", s.agent);
    }
  };
  struct ExportConfig {
    std::optional<std::string> agent;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("agent", s.agent);
    }
  };
  struct Info {
    std::string file;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("file", s.file);
    }
  };
  struct Search {
    std::string query;
    uint32_t max = 20;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("query", s.query);
      v("max", s.max);
    }
  };
  struct Browser {
    std::string command, input;
    std::optional<std::string> output;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("command", s.command);
      v("input", s.input);
      v("output", s.output);
    }
  };
  struct Image {
    ImageAction action;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v.sub(s.action.action);
    }
  };
  struct GrantFileAccess {
    std::string path;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("path", s.path);
    }
  };
  struct GrantDirAccess {
    std::string path;
    template <class S, class V>
    static void Fields(S& s, V& v) {
      v("path", s.path);
    }
  };
  std::variant<Doc, Sheet, Ppt, Pdf, View, Schema, Doctor, Auth, List, Run, Install, Uninstall, ExportConfig, Info,
               Search, Browser, Image, GrantFileAccess, GrantDirAccess>
      command;
};

struct Cli {
  std::optional<Commands> command;  // none: the MCP server mode
  bool quiet = false;
  bool dry_run = false;
  bool version = false;
};

}  // namespace velocli::cli
