// The scenario file of the fake office suite (the test program velocli_fakesuite) and the lines of
// its log. A test writes a Scenario, points FAKESUITE_SCENARIO at it and makes the fake the suite
// (VELOCLI_PATH); the fake answers as the scenario says and appends one LogEntry a line to the log
// for each start, request and answer it sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace velocli::testing::fakesuite {

// Step is one thing the fake does, in this order of precedence: hold (wait until the test
// releases the FIFO), signal (tell the test through a FIFO), then write reply, text or hex, then
// hang or exit.
struct Step {
  std::string reply;        // one JSON value, written compact as one line
  int64_t pad_to = 0;       // with reply: a "stdout" of x added so that the line has this many bytes
  bool no_newline = false;  // with reply: no line feed after it
  std::string text;         // written as it stands (banners, lines that are not JSON)
  std::string hex;          // bytes in hexadecimal, written as they stand
  std::optional<int> exit;  // end the process with this status
  bool hang = false;        // answer nothing more: read the input to its end, then exit 0
  std::string signal;       // a FIFO: one byte is written to it
  std::string hold;         // a FIFO: one byte is read from it before going on

  static constexpr std::string_view kRecordName = "Step";
  static constexpr std::string_view kRecordPackage = "fakesuite";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("hold", s.hold, base::record::OmitEmpty);
    v("signal", s.signal, base::record::OmitEmpty);
    v("reply", s.reply, base::record::OmitEmpty | base::record::Raw);
    v("pad_to", s.pad_to, base::record::OmitEmpty);
    v("no_newline", s.no_newline, base::record::OmitEmpty);
    v("text", s.text, base::record::OmitEmpty);
    v("hex", s.hex, base::record::OmitEmpty);
    v("exit", s.exit, base::record::OmitEmpty);
    v("hang", s.hang, base::record::OmitEmpty);
  }
};

// Start is what one bridge start ("--stdio") of the fake does: its banner first, its init steps
// for request.init (default: a response.init; a proof that does not open under the key is refused
// first with error -1000), and for the n-th request.run the n-th runs entry (the last repeats;
// default: a run.done with exit code 0 and stdout {"ok":true}).
struct Start {
  std::vector<Step> banner;
  std::vector<Step> init;
  std::vector<std::vector<Step>> runs;

  static constexpr std::string_view kRecordName = "Start";
  static constexpr std::string_view kRecordPackage = "fakesuite";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("banner", s.banner, base::record::OmitEmpty);
    v("init", s.init, base::record::OmitEmpty);
    v("runs", s.runs, base::record::OmitEmpty);
  }
};

// StatusAnswer is the answer to "--auth-status".
struct StatusAnswer {
  int exit = 0;
  std::string out;  // written to standard output

  static constexpr std::string_view kRecordName = "StatusAnswer";
  static constexpr std::string_view kRecordPackage = "fakesuite";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("exit", s.exit);
    v("stdout", s.out);
  }
};

// RequestDialog is the dialogue of "--auth-request": the before texts, then the question (none:
// no question, exit with granted_exit), one answer line read, the after texts, and the exit status
// by whether the answer (its line feed dropped) is accept.
struct RequestDialog {
  std::vector<std::string> before;
  std::string question;
  std::string accept = "yes";
  int granted_exit = 0;
  int refused_exit = 1;
  std::vector<std::string> after;

  static constexpr std::string_view kRecordName = "RequestDialog";
  static constexpr std::string_view kRecordPackage = "fakesuite";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("before", s.before, base::record::OmitEmpty);
    v("question", s.question);
    v("accept", s.accept);
    v("granted_exit", s.granted_exit);
    v("refused_exit", s.refused_exit);
    v("after", s.after, base::record::OmitEmpty);
  }
};

// GrantAnswer is the answer to "grant-file-access" and "grant-dir-access".
struct GrantAnswer {
  int exit = 0;
  std::string out;
  std::string err;

  static constexpr std::string_view kRecordName = "GrantAnswer";
  static constexpr std::string_view kRecordPackage = "fakesuite";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("exit", s.exit);
    v("stdout", s.out);
    v("stderr", s.err);
  }
};

struct Scenario {
  std::string log;            // the file the fake appends its log to
  std::string key;            // the proof key (base64); empty: proofs are not checked
  std::vector<Start> starts;  // the n-th bridge start plays the n-th (the last repeats)
  StatusAnswer auth_status;
  RequestDialog auth_request;
  GrantAnswer grant;

  static constexpr std::string_view kRecordName = "Scenario";
  static constexpr std::string_view kRecordPackage = "fakesuite";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("log", s.log);
    v("key", s.key, base::record::OmitEmpty);
    v("starts", s.starts, base::record::OmitEmpty);
    v("auth_status", s.auth_status);
    v("auth_request", s.auth_request);
    v("grant", s.grant);
  }
};

// LogEntry is one line of the fake's log. event is "start" (mode, argv, client_id, cwd; start is
// the bridge start's number from 1), "request" (the request's fields, its raw line, the script of a
// run, the proof of a handshake: "ok" with proof_time, "missing" or "bad: …") or "answer" (the raw
// line the dialogue read).
struct LogEntry {
  std::string event;
  int64_t pid = 0;
  int64_t start = 0;
  std::string mode;
  std::vector<std::string> argv;
  std::optional<std::string> client_id;
  std::string cwd;
  std::optional<std::string> electron_run_as_node;  // at a start: the variable, when it was set
  std::string line;
  std::string type;
  int64_t seq = 0;
  std::string request_id;
  std::string command;
  std::string input;
  int64_t timeout = 0;
  std::optional<std::string> output;
  std::optional<std::string> script;
  std::string proof;
  int64_t proof_time = 0;
  std::string answer;

  static constexpr std::string_view kRecordName = "LogEntry";
  static constexpr std::string_view kRecordPackage = "fakesuite";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("event", s.event);
    v("pid", s.pid);
    v("start", s.start, base::record::OmitEmpty);
    v("mode", s.mode, base::record::OmitEmpty);
    v("argv", s.argv, base::record::OmitEmpty);
    v("client_id", s.client_id, base::record::OmitEmpty);
    v("cwd", s.cwd, base::record::OmitEmpty);
    v("electron_run_as_node", s.electron_run_as_node, base::record::OmitEmpty);
    v("line", s.line, base::record::OmitEmpty);
    v("type", s.type, base::record::OmitEmpty);
    v("seq", s.seq, base::record::OmitEmpty);
    v("request_id", s.request_id, base::record::OmitEmpty);
    v("command", s.command, base::record::OmitEmpty);
    v("input", s.input, base::record::OmitEmpty);
    v("timeout", s.timeout, base::record::OmitEmpty);
    v("output", s.output, base::record::OmitEmpty);
    v("script", s.script, base::record::OmitEmpty);
    v("proof", s.proof, base::record::OmitEmpty);
    v("proof_time", s.proof_time, base::record::OmitEmpty);
    v("answer", s.answer, base::record::OmitEmpty);
  }
};

}  // namespace velocli::testing::fakesuite
