// A child started with terminal emulation has no terminal behind it, yet programs that believe
// they run on one write queries to their output and wait for the answer. The responder removes the
// queries it knows from the child's output, answers them on the child's input as a plain 24-row,
// 80-column terminal with the cursor at the top left, and passes everything else through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adk/sandbox/pty/spawner.h"

namespace adk::sandbox::pty {

// Responder recognises queries in a stream of output chunks; a sequence split across chunks is
// kept until it is complete.
class Responder {
 public:
  struct Result {
    std::string Output;   // bytes to pass through
    std::string Answers;  // bytes to write to the child's input
  };
  Result Process(std::string_view chunk);
  // TakePending hands back the bytes of an unfinished sequence (at the end of the stream).
  std::string TakePending();

 private:
  void complete(Result& r);
  std::string pending_;
};

// MatchDECPrivateModeQuery answers ESC "[?" digits "$p" (1 to 10 digits) with ESC "[?" digits ";0$y".
std::optional<std::string> MatchDECPrivateModeQuery(std::string_view sequence);

// RespondToTerminalQueries puts the responder between the child's output and its reader: p.Stdout
// becomes a filter over it that answers as it is read (by the process loop too, over a pipe of
// Spawn's), with no task of its own; closing it closes the child's output. A process without
// output is left alone.
void RespondToTerminalQueries(SpawnedProcess& p);

}  // namespace adk::sandbox::pty
