// Whole-program tests of quillo start it as a child process (testsupport/child_process.h) and speak
// its JSON-RPC lines; what they share of that is here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "testsupport/child_process.h"

namespace tests::e2e {

using testsupport::BinaryPath;
using testsupport::ChildProcess;
using testsupport::ChildResult;
using testsupport::Lines;
using testsupport::SanitizerRuntime;

// The handshake every test client starts with: initialize (without capabilities, or announcing
// bash approval) and then initialized.
inline constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol_version":"2026-08-13",)"
    R"("client_info":{"name":"e2e","version":"1"}}})";
inline constexpr const char* kInitializeWithBashApproval =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol_version":"2026-08-13",)"
    R"("client_info":{"name":"e2e","version":"1"},"capabilities":{"bash_approval":true}}})";
inline constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"initialized"})";

// Ask writes one line and waits for the answer that carries id (its text as it stands in the
// JSON, e.g. "7" or "\"early\""); it returns that line, or "" (and fails the test) when none comes.
std::string Ask(ChildProcess& child, const std::string& line, const std::string& id);

// Request is one JSON-RPC request line with a numeric id.
std::string Request(int id, const std::string& method, const std::string& params);

// AppServerLog is the text of the one daily log the server wrote under home, or a note saying why
// there is none.
std::string AppServerLog(const std::string& home);

// LogStartLine is the line of a start's standard error that names its log: the one file the
// server's log folder dir holds ("quillo: log: <dir>/app-server_<date>.log (a file a day)\n"), or
// a note saying why there is none.
std::string LogStartLine(const std::string& dir);

// WaitOnFolder waits (up to a minute) until done answers true: it asks again whenever a file
// of dir is made, changed or removed. It answers done's last answer.
bool WaitOnFolder(const std::string& dir, const std::function<bool()>& done);

}  // namespace tests::e2e
