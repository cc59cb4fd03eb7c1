// The broker's frames and records: the velocli broker of the app server and its client, the proxy
// that sandboxed commands run in place of velocli, exchange one request and at most one response
// per connection over a private Unix socket, each as a 4-byte little-endian length (1 to 16 MiB)
// and that many bytes of one JSON object.
//
// An export's request carries, as SCM_RIGHTS descriptors on its frame, the files its arguments
// name as the proxy opened them: its input for reading, the output's folder, and the output
// itself when it is a folder already. After the response of an export that velocli ran, the
// broker hands back what velocli made, for the proxy to place with the sandbox's own rights: a
// series of brokerHandBack frames, parents before what they hold, each "file" one carrying the
// made file's descriptor (opened for reading), and a last one of kind "end". The broker places
// nothing itself; a response with nothing to place (a refusal, a failure, a judged-out output) is
// followed by the connection's end.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json_record.h"

namespace quillo::internal::veloclibroker {

constexpr std::string_view JSONRecordPackage(const void*) { return "veloclibroker"; }

// MaxFrameBytes is the largest frame body (16 MiB).
inline constexpr uint32_t MaxFrameBytes = 16 * 1024 * 1024;
// MaxRequestFrameBytes is the largest request body the broker reads: what its policy can accept
// (64 arguments of 64 KiB together, each byte escaped at worst as six, a working directory and the
// forwarded variables), so that a request frame holds no more than a few hundred KiB.
inline constexpr uint32_t MaxRequestFrameBytes = 512 * 1024;
// ProtocolVersion is the version both sides speak.
inline constexpr int64_t ProtocolVersion = 1;

// brokerBytes is captured output: any bytes, written in JSON as a standard Base64 text.
struct brokerBytes {
  std::string Data;
  friend bool operator==(const brokerBytes&, const brokerBytes&) = default;
};

// brokerRequest is what the client sends: the token, velocli's arguments (null when there are
// none), the client's working directory and the environment variables it forwards.
struct brokerRequest {
  int64_t Version = 0;
  std::string Token;
  base::record::JSONList<std::string> Args;
  std::string Cwd;
  std::map<std::string, std::string> Env;
  static constexpr std::string_view kRecordName = "brokerRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version);
    v("token", s.Token);
    v("args", s.Args);
    v("cwd", s.Cwd);
    v("env", s.Env, base::record::OmitEmpty);
  }
};

// brokerResponse is what the broker answers: the exit status for the client, velocli's captured
// output and a message for the user.
struct brokerResponse {
  int64_t Version = 0;
  int64_t ExitCode = 0;
  brokerBytes Stdout;
  brokerBytes Stderr;
  std::string Error;
  static constexpr std::string_view kRecordName = "brokerResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using namespace base::record;
    v("version", s.Version);
    v("exit_code", s.ExitCode);
    v("stdout", s.Stdout, OmitEmpty);
    v("stderr", s.Stderr, OmitEmpty);
    v("error", s.Error, OmitEmpty);
  }
};

// brokerHandBack is one entry of what the broker hands back after an export's response: a
// "folder" to make (or use), a "file" to place from the descriptor that came with the frame, or
// the "end" of the entries. Path is below the output's folder, "/"-separated, its first
// component the output's name (none for the end); Replace: what stands at a file's name may be
// replaced (velocli overwrites what it writes), else the name must be free.
struct brokerHandBack {
  std::string Kind;
  std::string Path;
  bool Replace = false;
  static constexpr std::string_view kRecordName = "brokerHandBack";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using namespace base::record;
    v("kind", s.Kind);
    v("path", s.Path, OmitEmpty);
    v("replace", s.Replace, OmitEmpty);
  }
};

// exportPaths are the arguments of an export that name its files: these travel with the request
// as descriptors the client opened (its input for reading, the output's folder, and the output
// itself when it is a folder), so that the broker reads and writes what the client could.
struct exportPaths {
  size_t input = 0, output = 0;
};
// exportPathArgs finds them in an export's arguments (the first output option counts); none for
// anything else.
std::optional<exportPaths> exportPathArgs(const std::vector<std::string>& args);

// partialWriter takes some of the bytes it is given and says how many (a socket does).
class partialWriter {
 public:
  virtual ~partialWriter() = default;
  virtual base::Result<size_t> WriteSome(std::string_view bytes) = 0;
};

// writeAll writes until every byte is out: a write error at once, a write that takes none without
// an error "short write".
base::Error writeAll(partialWriter& w, std::string_view bytes);

// writeFrame encodes value and writes it as one frame: an encoding error unchanged, a body over
// MaxFrameBytes "broker frame is too large: %d bytes" (nothing written), then writeAll's failure.
base::Error writeFrame(partialWriter& w, const brokerRequest& value);
base::Error writeFrame(partialWriter& w, const brokerResponse& value);
base::Error writeFrame(partialWriter& w, const brokerHandBack& value);

// readFrame reads one frame into target: the reader's failure unchanged (EOF too), a length of 0 or
// over the frame's limit "invalid broker frame size: %d" (nothing more read), then the decoding
// error. The limit is MaxRequestFrameBytes for a request, MaxFrameBytes for a response; the body is
// kept as its bytes arrive, so an announced length costs nothing before they come.
base::Error readFrame(base::Reader& r, brokerRequest& target);
base::Error readFrame(base::Reader& r, brokerResponse& target);
base::Error readFrame(base::Reader& r, brokerHandBack& target);

}  // namespace quillo::internal::veloclibroker

template <>
struct base::record::ValueTraits<quillo::internal::veloclibroker::brokerBytes> {
  static base::Error Encode(base::json::Writer& w, const quillo::internal::veloclibroker::brokerBytes& v);
  static base::Error Decode(std::string_view raw, quillo::internal::veloclibroker::brokerBytes& v);
  static bool IsEmpty(const quillo::internal::veloclibroker::brokerBytes& v) { return v.Data.empty(); }
};
