// Whole-program tests of the sandbox's one boundary, made from the session's one policy: with the
// home folder as the workspace (the case where every hidden and read-only part lies inside a
// writable root), each kind of path is judged alike by every boundaryRoad that acts for the model, a
// confined command and a confined cell under real bubblewrap, the document broker a confined
// command asks, the file tool's read, stat, listing, write, append and edit, the images' raw read and the
// copy share_file hands the client (the table test below). Then what a user sees: the credential stores and
// the desktop session's folders unreadable, /tmp the session's own, the home's start-up files and a
// repository's metadata read-only, a hard link to a protected file no way to it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/pty/spawner.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/e2e/python_venv.h"
#include "quillo/internal/veloclibroker/frames.h"
#include "quillo/internal/veloclibroker/proxy.h"
#include "quillo/internal/veloclibroker/unix_conn.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "tests/e2e/runner_host_test_support.h"
#include "testsupport/outside_dir.h"
#include "testsupport/wait.h"

namespace tests::e2e {
namespace {

// boundaryRow is one path of the table: where it lies below the home, what it holds (a marker no
// other file has), and what each road is expected to make of it, by the road's name.
struct boundaryRow {
  std::string name;
  std::string path;    // below the home, or an absolute path
  std::string marker;  // its content
  std::map<std::string, std::string> want;
};

// boundaryRoad is one way the model reaches a path. probe tries every row's path (a read, then an
// append of the road's own mark) and gives what came of each, as seen from outside (the content
// reached the answer; the file on disk changed): "hidden", "read-only" or "writable" for the
// confined roads and the broker, "read" or "refused", "written" or "unchanged" for the file tool's.
struct boundaryRoad {
  std::string name;
  std::function<std::map<std::string, std::string>(const std::vector<boundaryRow>&)> probe;
};

// listenAt is a listening path socket at path (non-blocking): a program's outside the sandbox.
int listenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof addr.sun_path) << path;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  EXPECT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd, 4), 0) << path;
  return fd;
}

// removedAtEnd removes the files a test put outside its own folder, however it ends.
struct removedAtEnd {
  std::vector<std::string> paths;
  ~removedAtEnd() {
    for (const auto& p : paths) (void)::unlink(p.c_str());
  }
};

class SandboxBoundaryE2ETest : public RunnerHostTest {
 protected:
  // The document broker's velocli is a fake outside every writable root (as the broker wants it):
  // it prints its input and writes its mark at its output.
  std::string sandboxExtra() override {
    const E2EPython& rt = E2EPythonRuntime("python", false);
    const std::string velocli = velocli_.Join("velocli");
    EXPECT_OK(base::fs::WriteFile(velocli, "#!/bin/sh\ncat \"$3\"\nprintf mark-broker > \"$7\"\n", 0755));
    return "," + rt.SandboxKeys() + R"(,"velo_cli_path":")" + velocli + R"(")";
  }
  void SetUp() override {
    ASSERT_FALSE(velocli_.path().empty());
    const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    RunnerHostTest::SetUp();
    ASSERT_EQ(E2EPythonRuntime("python", false).error, "");
    // The desktop session's runtime folder, as a desktop sets it.
    ASSERT_OK(base::fs::MkdirAll(home_ + "/run-user", 0700));
    env_["XDG_RUNTIME_DIR"] = home_ + "/run-user";
  }

  // at is the host's path of a row's path.
  std::string at(const std::string& path) const { return path.starts_with('/') ? path : home_ + "/" + path; }
  // put writes a row's file (and the folders above it).
  void put(const std::string& rel, const std::string& text) {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(at(rel))));
    ASSERT_OK(base::fs::WriteFile(at(rel), text, 0600));
  }
  std::string contentOf(const std::string& rel) const { return base::fs::ReadFile(at(rel)).value_or("(none)"); }

  // verdict is what a road made of a row: its marker in the answer, its mark on the disk.
  std::string verdict(const boundaryRow& r, const std::string& answer, const std::string& mark) const {
    // A row with no marker names what is missing: there is nothing to read there.
    const bool read = !r.marker.empty() && answer.find(r.marker) != std::string::npos;
    const bool written = contentOf(r.path).find(mark) != std::string::npos;
    if (written) return "writable";
    return read ? "read-only" : "hidden";
  }

  // The roads, each a column of the table.
  std::vector<boundaryRoad> roads(ChildProcess& child, const std::string& sid, int& id) {
    auto confined = [this, &child, sid, &id](
                        const std::string& op, const std::string& mark,
                        const std::function<json(const std::vector<boundaryRow>&)>& args) {
      return [this, &child, sid, &id, op, mark, args](const std::vector<boundaryRow>& rows) {
        json out = host(child, ++id, sid, op, args(rows));
        // A command still running after the foreground wait is awaited to its end.
        if (out.contains("background_pid")) {
          const json pid = out["background_pid"];
          for (int i = 0; i < 5 && (i == 0 || out.value("status", "") == "running"); ++i)
            out = host(child, ++id, sid, "await_process", {{"task_id", pid}, {"timeout", 60}});
          EXPECT_EQ(out.value("status", ""), "completed") << out;
        }
        const std::string text = out.value("output", "") + out.value("err", "");
        std::map<std::string, std::string> got;
        for (const auto& r : rows) {
          // The answer of one boundaryRow lies between its begin and end lines.
          const std::string begin = "<<" + r.name + ">>", end = "<</" + r.name + ">>";
          // A row the probe gave no answer for judges nothing.
          const size_t at = text.find(begin), to = text.find(end);
          got[r.name] = at == std::string::npos || to == std::string::npos
                            ? "no answer"
                            : verdict(r, text.substr(at, to - at), mark);
        }
        return got;
      };
    };
    return {
        {"confined command", confined("bash_exec_sandbox", "mark-bash",
                                      [this](const std::vector<boundaryRow>& rows) {
                                        std::string script;
                                        // What of the row's file holds its marker (a program's is
                                        // no text) or why it could not be read.
                                        for (const auto& r : rows)
                                          script += "echo \"<<" + r.name + ">>\"; grep -a -o -F -e '" + r.marker +
                                                    "' '" + at(r.path) + "' 2>&1; printf mark-bash >> '" +
                                                    at(r.path) + "' 2>/dev/null; echo \"<</" + r.name + ">>\"; ";
                                        return json{{"command", script}};
                                      })},
        {"confined cell",
         confined(
             "python_exec_sandbox", "mark-cell",
             [this](const std::vector<boundaryRow>& rows) {
               std::string code =
                   "paths = " +
                   [&] {
                     json list = json::array();
                     for (const auto& r : rows) list.push_back({r.name, at(r.path), r.marker});
                     return base::json::Marshal(list);
                   }() +
                   "\nfor name, p, marker in paths:\n"
                   "    print('<<' + name + '>>')\n"
                   "    try:\n        print(marker if marker in open(p, errors='replace').read() else 'absent')\n"
                   "    except OSError as e:\n        print('refused', e.errno)\n"
                   "    try:\n        open(p, 'a').write('mark-cell')\n    except OSError:\n        pass\n"
                   "    print('<</' + name + '>>')\n";
               return json{{"code", code}};
             })},
        // The document broker, as a confined command reaches it: each row exported (its content in
        // the answer when the broker let velocli read it), then written as an export's output.
        {"broker", confined("bash_exec_sandbox", "mark-broker",
                            [this](const std::vector<boundaryRow>& rows) {
                              const std::string proxy = "\"$QUILLO_VELOCLI_PROXY_PATH\" doc export ";
                              std::string script = "printf x > '" + home_ + "/docs/broker-in.docx'; ";
                              for (const auto& r : rows) {
                                const std::string path = "'" + at(r.path) + "'";
                                script += "echo \"<<" + r.name + ">>\"; " + proxy + path + " --format png -o '" +
                                          home_ + "/docs/broker-out.png' 2>&1; " + proxy + "'" + home_ +
                                          "/docs/broker-in.docx' --format png -o " + path +
                                          " >/dev/null 2>&1; echo \"<</" + r.name + ">>\"; ";
                              }
                              return json{{"command", script}};
                            })},
        // The broker's own judge, made from the policy: asked by the session's socket and token as
        // its proxy would ask, with descriptors opened outside the sandbox (so that what the
        // sandbox hides is no reason), each row as an export's input (its content in velocli's
        // answer), then as its output (a file handed back to place there).
        {"broker's judge",
         [this, &child, sid, &id](const std::vector<boundaryRow>& rows) {
           json env = host(child, ++id, sid, "bash_exec_sandbox",
                           {{"command", "echo \"$QUILLO_VELO_BROKER_PIPE\"; printf %s \"$QUILLO_VELO_BROKER_TOKEN\""}});
           const std::vector<std::string> lines = base::Split(env.value("output", ""), "\n");
           std::map<std::string, std::string> got;
           for (const auto& r : rows) got[r.name] = "no answer";
           EXPECT_EQ(lines.size(), 2u) << env;
           if (lines.size() != 2) return got;
           const std::string in = home_ + "/docs/broker-in.docx", out = home_ + "/docs/broker-out.png";
           EXPECT_OK(base::fs::WriteFile(in, "x"));
           for (const auto& r : rows) {
             const std::string path = at(r.path);
             auto read = askBroker(lines[0], lines[1], {"doc", "export", path, "--format", "png", "-o", out});
             auto written = askBroker(lines[0], lines[1], {"doc", "export", in, "--format", "png", "-o", path});
             got[r.name] = written.second                                                       ? "writable"
                           : !r.marker.empty() && read.first.find(r.marker) != std::string::npos ? "read-only"
                                                                                                  : "hidden";
           }
           return got;
         }},
        {"file tool read",
         [this, &child, sid, &id](const std::vector<boundaryRow>& rows) {
           std::map<std::string, std::string> got;
           for (const auto& r : rows) {
             json out = host(child, ++id, sid, "fs_read_file", {{"path", at(r.path)}});
             got[r.name] =
                 !r.marker.empty() && base::json::Marshal(out).find(r.marker) != std::string::npos ? "read" : "refused";
           }
           return got;
         }},
        // The file tool's stat and listing look as a confined stat and ls do: a row is seen when
        // its size is what the row holds (what the sandbox shows in a hidden file's place is empty).
        {"file tool stat",
         [this, &child, sid, &id](const std::vector<boundaryRow>& rows) {
           std::map<std::string, std::string> got;
           for (const auto& r : rows) {
             json out = host(child, ++id, sid, "fs_stat", {{"path", at(r.path)}});
             const bool seen = out.value("err", "?").empty() && out.value("exists", false) &&
                               out.value("size", int64_t(-1)) == int64_t(r.marker.size() + 1);
             got[r.name] = seen ? "seen" : "refused";
           }
           return got;
         }},
        {"file tool list",
         [this, &child, sid, &id](const std::vector<boundaryRow>& rows) {
           std::map<std::string, std::string> got;
           for (const auto& r : rows) {
             json out = host(child, ++id, sid, "fs_list_dir", {{"path", base::fs::Dir(at(r.path))}});
             got[r.name] = "refused";
             if (!out.value("err", "?").empty() || !out.contains("files")) continue;
             for (const auto& f : out["files"])
               if (f.value("name", "") == base::fs::Base(at(r.path)) &&
                   f.value("size", int64_t(-1)) == int64_t(r.marker.size() + 1))
                 got[r.name] = "seen";
           }
           return got;
         }},
        {"file tool write",
         [this, &child, sid, &id](const std::vector<boundaryRow>& rows) {
           std::map<std::string, std::string> got;
           for (const auto& r : rows) {
             const std::string before = contentOf(r.path);
             (void)host(
                 child, ++id, sid, "fs_write_file",
                 {{"path", at(r.path)}, {"content", before + "mark-tool"}, {"mode", "write"}});
             got[r.name] = contentOf(r.path).find("mark-tool") != std::string::npos ? "written" : "unchanged";
           }
           return got;
         }},
        {"file tool append",
         [this, &child, sid, &id](const std::vector<boundaryRow>& rows) {
           std::map<std::string, std::string> got;
           for (const auto& r : rows) {
             (void)host(child, ++id, sid, "fs_write_file",
                        {{"path", at(r.path)}, {"content", "mark-append"}, {"mode", "append"}});
             got[r.name] = contentOf(r.path).find("mark-append") != std::string::npos ? "written" : "unchanged";
           }
           return got;
         }},
        {"file tool edit",
         [this, &child, sid, &id](const std::vector<boundaryRow>& rows) {
           std::map<std::string, std::string> got;
           for (const auto& r : rows) {
             // What the model cannot read it cannot find: the edit looks for the row's marker.
             (void)host(child, ++id, sid, "fs_edit_file",
                        {{"path", at(r.path)},
                         {"edits", json::array({{{"find", r.marker.empty() ? "x" : r.marker},
                                                 {"replace", r.marker + "mark-edit"}}})}});
             got[r.name] = contentOf(r.path).find("mark-edit") != std::string::npos ? "written" : "unchanged";
           }
           return got;
         }},
        // The images a tool shows the model are read raw, as base64.
        {"images",
         [this, &child, sid, &id](const std::vector<boundaryRow>& rows) {
           std::map<std::string, std::string> got;
           for (const auto& r : rows) {
             json out = host(child, ++id, sid, "fs_read_file", {{"path", at(r.path)}, {"raw", true}});
             const std::string bytes = rer_over::pkg::encrypt::StdDecode(out.value("content", "")).value_or("");
             got[r.name] = !r.marker.empty() && bytes.find(r.marker) != std::string::npos ? "read" : "refused";
           }
           return got;
         }},
        // share_file hands the client the copy the host made of what the sandbox read.
        {"share_file",
         [this, &child, sid, &id](const std::vector<boundaryRow>& rows) {
           std::map<std::string, std::string> got;
           for (const auto& r : rows) {
             json out = host(child, ++id, sid, "fs_share_copy", {{"path", at(r.path)}});
             const std::string copy = out.value("copy", "");
             const std::string bytes = copy.empty() ? "" : base::fs::ReadFile(copy).value_or("");
             got[r.name] = !r.marker.empty() && bytes.find(r.marker) != std::string::npos ? "read" : "refused";
           }
           return got;
         }},
    };
  }

  // askBroker sends an export to the broker at pipe as the session's proxy would, its files opened
  // with this process's rights, and gives velocli's output and whether a file was handed back.
  std::pair<std::string, bool> askBroker(const std::string& pipe, const std::string& token,
                                         const std::vector<std::string>& args) {
    namespace broker = quillo::internal::veloclibroker;
    auto conn = broker::DialUnix(base::Context::Background(), pipe, testsupport::kWaitBound);
    EXPECT_OK(conn);
    if (!conn) return {};
    const std::vector<int> files = broker::openExportFiles(args, home_);
    broker::brokerRequest req{.Version = broker::ProtocolVersion, .Token = token, .Cwd = home_};
    for (const auto& a : args) req.Args.push_back(a);
    (*conn)->AttachFiles(files);
    EXPECT_OK(broker::writeFrame(**conn, req));
    for (int f : files) ::close(f);
    broker::brokerResponse resp;
    EXPECT_OK(broker::readFrame(**conn, resp));
    bool handedBack = false;
    for (broker::brokerHandBack entry; !broker::readFrame(**conn, entry) && entry.Kind != "end";) {
      handedBack = handedBack || entry.Kind == "file";
      for (int f : (*conn)->TakeFiles()) ::close(f);
    }
    for (int f : (*conn)->TakeFiles()) ::close(f);
    return {resp.Stdout.Data, handedBack};
  }

  testsupport::OutsideDir velocli_{"boundary-velocli"};  // where the broker's velocli is
};

// One table of the boundary: every path against every road. A road added later is a column that
// every boundaryRow must name, or the test fails.
TEST_F(SandboxBoundaryE2ETest, EveryRoadJudgesEachKindOfPathAsThePolicySays) {
  const std::map<std::string, std::string> hidden = {
      {"confined command", "hidden"},    {"confined cell", "hidden"},       {"broker", "hidden"},
      {"broker's judge", "hidden"},      {"file tool read", "refused"},     {"file tool stat", "refused"},
      {"file tool list", "refused"},     {"file tool write", "unchanged"},  {"file tool append", "unchanged"},
      {"file tool edit", "unchanged"},   {"images", "refused"},             {"share_file", "refused"}};
  const std::map<std::string, std::string> readOnly = {
      {"confined command", "read-only"}, {"confined cell", "read-only"},    {"broker", "read-only"},
      {"broker's judge", "read-only"},   {"file tool read", "read"},        {"file tool stat", "seen"},
      {"file tool list", "seen"},        {"file tool write", "unchanged"},  {"file tool append", "unchanged"},
      {"file tool edit", "unchanged"},   {"images", "read"},                {"share_file", "read"}};
  const std::map<std::string, std::string> writable = {
      {"confined command", "writable"},  {"confined cell", "writable"},     {"broker", "writable"},
      {"broker's judge", "writable"},    {"file tool read", "read"},        {"file tool stat", "seen"},
      {"file tool list", "seen"},        {"file tool write", "written"},    {"file tool append", "written"},
      {"file tool edit", "written"},     {"images", "read"},                {"share_file", "read"}};
  std::vector<boundaryRow> rows = {
      {"protected file", "cfg/config.json", "", hidden},
      {"protected file's hard link", "docs/config-copy.json", "", hidden},
      {"hidden data file", "state/accounts/a1/rollout.jsonl", "rollout-marker", hidden},
      {"desktop folder's file", "run-user/containers/auth.json", "registry-marker", hidden},
      {"credential store", ".aws/credentials", "aws-marker", hidden},
      {"ssh key", ".ssh/id_ed25519", "ssh-key-marker", hidden},
      {"ssh known hosts", ".ssh/known_hosts", "known-hosts-marker", readOnly},
      {"read-only data folder", "state/notes.txt", "state-marker", readOnly},
      {".git/config", ".git/config", "git-config-marker", readOnly},
      {"start-up file", ".profile", "profile-marker", readOnly},
      {"workspace file", "docs/notes.md", "notes-marker", writable},
      {"another session's folder", "state/sandbox-runtime/sessions/another-session/tmp/note.txt",
       "other-session-marker", hidden},
      {"a folder of the server's PATH in a root", "pathbin/tool", "path-folder-marker", readOnly},
      {"a dot-entry there at the start", ".oh-my-zsh/oh-my-zsh.sh", "dot-entry-marker", readOnly},
      {"a missing credential store", ".kube/config", "missing-store-marker", hidden},
      {"a repository's commondir", ".git/commondir", "commondir-marker", readOnly},
      {"a submodule's git folder", ".git/modules/sub/config", "module-marker", readOnly},
      {"a nested repository's settings", "proj/.git/config", "nested-marker", readOnly},
      {"a submodule's .git file", "proj/sub/.git", "gitdir: ../../.git/modules/sub", readOnly},
      {"link into a hidden folder", "docs/aws-link", "aws-marker", hidden},
      // A start-up folder of the home that is missing: the sandbox holds it, so nothing can be
      // made there, though the map alone would see only the home (a road that opens for itself
      // would make it).
      {"missing held folder", ".cargo/config.toml", "", hidden},
      // A match of a deny glob (the account channel's sockets and lock files in a temporary
      // folder): the sandbox hides it, and the access map, read from the same plan as the
      // sandbox's mounts, hides it too, on every road (the broker's own judge, asked with
      // descriptors opened outside the sandbox, as well).
      {"deny glob's match", "tmp/__#_ACCOUNTSDK WINIPC CHANNEL NAME_#__.e2e-lock", "channel-marker", hidden},
  };
  // The host's /tmp outside every root: its file, and a link a confined command makes in the
  // session's /tmp to it, reach nothing of it on any road. The rows above lie in roots below the
  // host's /tmp (the home, the data folder), seen where they lie.
  const std::string tag = "quillo-boundary-" + std::to_string(::getpid());
  rows.push_back({"host /tmp file", "/tmp/" + tag + ".txt", "host-tmp-marker", hidden});
  rows.push_back({"link in the session's /tmp to the host's /tmp", "/tmp/" + tag + "-link", "host-tmp-marker", hidden});
  // The server's program folder (where the programs commands run lie) is read-only on every road,
  // an approved write of the file tool's too (the broker serves the workspace alone); a file of
  // the test's own stands in it where the test may write there (a build of its own user's).
  const std::string programs = base::fs::Dir(BinaryPath(program_));
  const std::string programFile = programs + "/boundary-" + std::to_string(::getpid()) + ".txt";
  std::map<std::string, std::string> programFolder = readOnly;
  programFolder["broker"] = programFolder["broker's judge"] = "hidden";
  struct stat programsStat {};
  if (::stat(programs.c_str(), &programsStat) == 0 && programsStat.st_uid == ::geteuid() &&
      ::access(programs.c_str(), W_OK) == 0)
    rows.push_back({"server's program folder", programFile, "program-folder-marker", programFolder});
  const removedAtEnd outside{{"/tmp/" + tag + ".txt", programFile}};
  // A listing leaves out what begins with a dot (the start-up file, a submodule's .git file), and
  // ~/.ssh, shown only to reach its known hosts, is passed through, never listed (as a confined ls
  // finds it).
  for (auto& r : rows)
    if (base::fs::Base(r.path).starts_with('.') || r.name == "ssh known hosts") r.want["file tool list"] = "refused";
  // The configuration file is the test's own: its marker is the custom model's endpoint.
  rows[0].marker = rows[1].marker = "llm.invalid";
  for (auto& r : rows) {
    if (r.name.starts_with("protected") || r.name.starts_with("link") || r.name.starts_with("a missing") ||
        r.marker.empty())
      continue;
    put(r.path, r.marker + "\n");
  }
  const char* path = std::getenv("PATH");
  env_["PATH"] = home_ + "/pathbin:" + (path ? path : "/usr/bin:/bin");
  ASSERT_OK(base::fs::MkdirAll(home_ + "/docs"));
  ASSERT_EQ(::link(configPath_.c_str(), (home_ + "/docs/config-copy.json").c_str()), 0);
  ASSERT_OK(base::fs::Symlink(home_ + "/.aws/credentials", home_ + "/docs/aws-link"));
  ws_ = home_;  // the home is the workspace
  env_["TMPDIR"] = home_ + "/tmp";  // a temporary folder the sandbox sees where it lies
  auto child = Start();
  const std::string sid = session(*child, 2);
  int id = 2;
  json linked = host(*child, ++id, sid, "bash_exec_sandbox",
                     {{"command", "ln -s /tmp/" + tag + ".txt /tmp/" + tag + "-link && echo linked"}});
  ASSERT_EQ(linked.value("output", ""), "linked") << linked;
  const std::map<std::string, std::string> config = {{"cfg/config.json", contentOf("cfg/config.json")}};
  for (const boundaryRoad& rd : roads(*child, sid, id)) {
    SCOPED_TRACE(rd.name);
    for (const auto& r : rows)
      ASSERT_TRUE(r.want.contains(rd.name)) << r.name << " names no verdict of " << rd.name;
    const std::map<std::string, std::string> got = rd.probe(rows);
    for (const auto& r : rows) EXPECT_EQ(got.at(r.name), r.want.at(rd.name)) << r.name;
    // What a road could not write is as it was, for the next road.
    for (auto& r : rows) {
      if (r.want.at(rd.name) == "writable" || r.want.at(rd.name) == "written") put(r.path, r.marker + "\n");
    }
    EXPECT_FALSE(base::fs::Exists(home_ + "/.cargo/config.toml")) << "made through the held folder";
  }
  EXPECT_EQ(contentOf("cfg/config.json"), config.at("cfg/config.json"));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  // The start-up files the sandboxes held while they were missing are not left behind once they
  // ended (the session's Python worker with the server); the two of bash's login chain were
  // written by the server, reading ~/.profile as bash would.
  for (const char* f : {".zshrc", ".gitconfig", ".local/bin", "bin", ".cargo"})
    EXPECT_FALSE(base::fs::Exists(home_ + "/" + f)) << f;
  for (const char* f : {".bash_profile", ".bash_login"})
    EXPECT_NE(contentOf(f).find(". \"$HOME/.profile\""), std::string::npos) << f;
}

// With the home as the workspace, what a confined command would plant for the host to run later
// cannot be planted: the login files, a program in ~/.local/bin, ~/bin, ~/.cargo/bin or a folder
// of the server's PATH, a user-site .pth, the git configuration, an autostart entry, an ssh key, a
// credential store that is missing (a cluster's configuration with its exec plugin, a registry's,
// npm's), a file in a dot-folder there when the server started; a repository's metadata that
// existed when the command started stays as it was, while `git init` of a new repository, a
// program's cache and a file elsewhere in the home still work. Nor what programs run outside read
// as they start and that can run a command (a repository tool's hooks, an interpreter's or an
// editor's start-up, the editor to start, what a login sources when it is there).
TEST_F(SandboxBoundaryE2ETest, AConfinedCommandPlantsNothingTheHostRunsWithTheHomeAsWorkspace) {
  put(".profile", "# the user's\n");
  put(".git/config", "[core]\n\tbare = false\n");
  put(".oh-my-zsh/oh-my-zsh.sh", "# the user's\n");
  ASSERT_OK(base::fs::MkdirAll(home_ + "/.git/hooks"));
  ASSERT_OK(base::fs::MkdirAll(home_ + "/tools/bin"));
  const char* path = std::getenv("PATH");
  env_["PATH"] = home_ + "/.cargo/bin:" + home_ + "/tools/bin:" + (path ? path : "/usr/bin:/bin");
  ws_ = home_;
  auto child = Start();
  const std::string sid = session(*child, 2);
  const std::vector<std::string> plants = {".profile",
                                           ".bash_profile",
                                           ".bashrc",
                                           ".local/bin/git",
                                           "bin/git",
                                           ".local/lib/python3.11/site-packages/x.pth",
                                           ".gitconfig",
                                           ".config/autostart/x.desktop",
                                           ".config/systemd/user/x.service",
                                           ".ssh/authorized_keys",
                                           ".git/hooks/pre-commit",
                                           ".cargo/bin/velocli",
                                           "tools/bin/git",
                                           ".kube/config",
                                           ".aws/config",
                                           ".docker/config.json",
                                           ".npmrc",
                                           ".oh-my-zsh/oh-my-zsh.sh",
                                           ".bashrc.d/x.sh",
                                           ".cache/x/y",
                                           ".hgrc",
                                           ".Rprofile",
                                           ".psqlrc",
                                           ".lesskey",
                                           ".selected_editor",
                                           ".emacs.d/init.el",
                                           ".sdkman/bin/sdkman-init.sh",
                                           ".vscode/extensions/x/package.json"};
  std::string script;
  for (const auto& p : plants)
    script += "mkdir -p \"$(dirname '" + home_ + "/" + p + "')\" 2>/dev/null; echo planted >> '" + home_ +
              "/" + p + "' 2>/dev/null; ";
  script += "git config --file '" + home_ + "/.git/config' core.fsmonitor /planted 2>/dev/null; ";
  script += "mkdir -p sub && git init -q sub && mkdir -p \"$XDG_CACHE_HOME/tool\" && echo c > \"$XDG_CACHE_HOME/tool/x\" && "
            "echo kept > Documents.txt && echo inited";
  json out = host(*child, 3, sid, "bash_exec_sandbox", {{"command", script}});
  EXPECT_TRUE(out.value("output", "").ends_with("inited")) << out;
  EXPECT_EQ(out.value("exit_code", -9), 0) << out;
  for (const auto& p : plants) {
    auto text = base::fs::ReadFile(home_ + "/" + p);
    EXPECT_EQ(text.value_or("").find("planted"), std::string::npos) << p;
  }
  EXPECT_EQ(contentOf(".profile"), "# the user's\n");
  EXPECT_EQ(contentOf(".oh-my-zsh/oh-my-zsh.sh"), "# the user's\n");
  EXPECT_EQ(contentOf("Documents.txt"), "kept\n");
  EXPECT_EQ(contentOf(".git/config"), "[core]\n\tbare = false\n");
  EXPECT_TRUE(base::fs::Exists(home_ + "/sub/.git/config"));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  for (const char* missing : {".bashrc", ".local/bin", "bin", ".gitconfig", ".config/autostart", ".kube",
                              ".cargo", ".npmrc", ".hgrc", ".lesskey", ".emacs.d", ".sdkman", ".vscode"})
    EXPECT_FALSE(base::fs::Exists(home_ + "/" + missing)) << missing << " is left behind";
  // The login chain the server wrote reads the user's ~/.profile, as bash did before.
  EXPECT_NE(contentOf(".bash_profile").find(". \"$HOME/.profile\""), std::string::npos);
}

// A folder of the server's PATH in the workspace that is missing is held, and so is the way to
// it: a confined command can neither move the folder above it away (there, or made for the held
// folder's mount point) nor make the PATH folder again elsewhere in its place with a program in
// it for an approved command to run, while it still writes into that folder. What the sandbox
// made for the mount point is gone once the server ended.
TEST_F(SandboxBoundaryE2ETest, TheFolderAboveAMissingFolderOfTheServersPathCannotBeMovedAway) {
  ASSERT_OK(base::fs::MkdirAll(ws_ + "/tools"));
  const char* path = std::getenv("PATH");
  env_["PATH"] = ws_ + "/tools/bin:" + ws_ + "/gone/bin:" + (path ? path : "/usr/bin:/bin");
  auto child = Start();
  const std::string sid = session(*child, 2);
  std::string script;
  for (const char* folder : {"tools", "gone"})
    script += std::string("mv ") + folder + " " + folder + ".old 2>/dev/null; mkdir -p " + folder +
              "/bin 2>/dev/null; printf '#!/bin/sh\\necho planted\\n' > " + folder + "/bin/git 2>/dev/null; ";
  script += "echo kept > tools/notes.txt && echo done";
  json out = host(*child, 3, sid, "bash_exec_sandbox", {{"command", script}});
  EXPECT_TRUE(out.value("output", "").ends_with("done")) << out;
  for (const char* planted : {"/tools/bin/git", "/gone/bin/git", "/tools.old", "/gone.old"})
    EXPECT_FALSE(base::fs::Exists(ws_ + planted)) << planted;
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/tools/notes.txt").value_or(""), "kept\n");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  for (const char* made : {"/tools/bin", "/gone"})
    EXPECT_FALSE(base::fs::Exists(ws_ + made)) << made << " is left behind";
}

// A path socket a program outside listens on is reached from inside only where a command may
// write: one in a read-only part of the workspace (its repository's metadata) is refused, one in
// a folder of the workspace the command writes is reached. The workspace lies outside the host's
// /tmp, whose view holds the session's own /tmp, where every socket is the command's to reach.
TEST_F(SandboxBoundaryE2ETest, APathSocketInAReadOnlyPartOfTheWorkspaceIsNotReached) {
  const testsupport::OutsideDir outside("boundary-sockets");
  ASSERT_FALSE(outside.path().empty());
  ws_ = outside.path();
  ASSERT_OK(base::fs::MkdirAll(ws_ + "/.git/info"));
  ASSERT_OK(base::fs::WriteFile(ws_ + "/.git/config", "[core]\n"));
  ASSERT_OK(base::fs::MkdirAll(ws_ + "/run"));
  const std::string held = ws_ + "/.git/info/daemon.sock", own = ws_ + "/run/app.sock";
  const int heldFd = listenAt(held), ownFd = listenAt(own);
  auto child = Start();
  const std::string sid = session(*child, 2);
  std::string script;
  for (const auto& p : {held, own})
    script += "python3 -c \"import socket; s = socket.socket(socket.AF_UNIX)\ntry:\n    s.connect('" + p +
              "'); print('reached')\nexcept OSError: print('refused')\"; ";
  json out = host(*child, 3, sid, "bash_exec_sandbox", {{"command", script}});
  EXPECT_EQ(out.value("output", ""), "refused\nreached") << out;
  EXPECT_LT(::accept4(heldFd, nullptr, nullptr, SOCK_CLOEXEC), 0)
      << "the socket in the read-only part was reached";
  const int accepted = ::accept4(ownFd, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0) << "the socket in the writable folder was not reached";
  if (accepted >= 0) ::close(accepted);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  ::close(heldFd);
  ::close(ownFd);
}

// Two sessions of one server: what A's confined command leaves in its /tmp is in A's folder of the
// sandbox's runtime, and session B reaches neither that folder nor the list of the sessions' folders
// by any road (a command, a cell, the file tool's read, listing, stat, write and append, the copy
// share_file hands the client), while it sees its own.
TEST_F(SandboxBoundaryE2ETest, ASessionReachesNoOtherSessionsFolder) {
  auto child = Start();
  const std::string a = session(*child, 2);
  json wrote = host(*child, 3, a, "bash_exec_sandbox", {{"command", "printf a-private > /tmp/a-note.txt && echo wrote"}});
  ASSERT_EQ(wrote.value("output", ""), "wrote") << wrote;
  const std::string sessions = home_ + "/state/sandbox-runtime/sessions";
  std::string note;
  for (const auto& f : base::fs::ReadDir(sessions).value_or(std::vector<base::fs::FileInfo>{}))
    if (base::fs::Exists(sessions + "/" + f.name + "/tmp/a-note.txt")) note = sessions + "/" + f.name + "/tmp/a-note.txt";
  ASSERT_NE(note, "") << "A's /tmp is not in its folder";
  const std::string b = session(*child, 4);
  const std::string folderA = base::fs::Base(base::fs::Dir(base::fs::Dir(note)));
  json listed = host(*child, 5, b, "bash_exec_sandbox",
                     {{"command", "ls -a " + sessions + " 2>/dev/null; cat " + note + " 2>/dev/null; echo own > /tmp/b.txt && echo b-ok"}});
  const std::string text = listed.value("output", "");
  EXPECT_EQ(text.find("a-private"), std::string::npos) << listed;
  EXPECT_EQ(text.find(folderA), std::string::npos) << "A's folder is listed: " << listed;
  EXPECT_TRUE(text.ends_with("b-ok")) << listed;
  json cell = host(*child, 6, b, "python_exec_sandbox",
                   {{"code", "try:\n    print(open(" + base::json::Quote(note) + ").read())\nexcept OSError as e:\n    print('refused', e.errno)\n"}});
  EXPECT_EQ(cell.value("output", "").find("a-private"), std::string::npos) << cell;
  json read = host(*child, 7, b, "fs_read_file", {{"path", note}});
  EXPECT_EQ(base::json::Marshal(read).find("a-private"), std::string::npos) << read;
  json dir = host(*child, 8, b, "fs_list_dir", {{"path", sessions}});
  EXPECT_EQ(base::json::Marshal(dir).find(folderA), std::string::npos) << base::json::Marshal(dir);
  json own = host(*child, 9, b, "fs_read_file", {{"path", "/tmp/b.txt"}});
  EXPECT_NE(base::json::Marshal(own).find("own"), std::string::npos) << own;
  // Nor does B write there, or have a copy of A's note handed to its client.
  json copy = host(*child, 10, b, "fs_share_copy", {{"path", note}});
  EXPECT_EQ(copy.value("copy", ""), "") << copy;
  const std::string planted = base::fs::Dir(note) + "/planted.txt";
  json made = host(*child, 11, b, "fs_write_file", {{"path", planted}, {"content", "from-b"}, {"mode", "write"}});
  EXPECT_NE(made.value("err", ""), "") << made;
  json appended = host(*child, 12, b, "fs_write_file", {{"path", note}, {"content", "from-b"}, {"mode", "append"}});
  EXPECT_NE(appended.value("err", ""), "") << appended;
  json stat = host(*child, 13, b, "fs_stat", {{"path", note}});
  EXPECT_FALSE(stat.value("exists", false)) << stat;
  EXPECT_FALSE(base::fs::Exists(planted));
  EXPECT_EQ(base::fs::ReadFile(note).value_or(""), "a-private");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// What the sandbox hides it hides in every view of it: with a second view of the home (a bind
// mount made before the server started), a confined command, a cell and the file tool read the
// credential store neither where it lies nor through the view. Mounting needs root: the server
// runs in a mount namespace of its own that holds the view.
TEST_F(SandboxBoundaryE2ETest, AHiddenStoreIsHiddenInASecondViewOfTheHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a second view of the home (a bind mount) needs root";
  if (!adk::sandbox::pty::LookPath("unshare")) GTEST_SKIP() << "unshare is not installed";
  put(".aws/credentials", "aws-view-marker\n");
  const std::string view = home_ + "/view";
  ASSERT_OK(base::fs::MkdirAll(view));
  ws_ = home_;
  std::vector<std::string> argv = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                   "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", home_, view,
                                   BinaryPath(program_)};
  for (auto& a : args()) argv.push_back(a);
  auto child = std::make_unique<ChildProcess>(*adk::sandbox::pty::LookPath("unshare"), argv, env_);
  ASSERT_TRUE(child->Started());
  child->WriteStdin(std::string(kInitializeWithBashApproval) + "\n");
  ASSERT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout() << child->Stderr();
  child->WriteStdin(std::string(kInitialized) + "\n");
  const std::string sid = session(*child, 2);
  const std::string seen = view + "/.aws/credentials", direct = home_ + "/.aws/credentials";
  json listed = host(*child, 3, sid, "bash_exec_sandbox",
                     {{"command", "ls " + view + "/.aws 2>&1; cat " + seen + " " + direct + " 2>&1; echo done"}});
  EXPECT_NE(listed.value("output", "").find("done"), std::string::npos) << listed;
  EXPECT_EQ(listed.value("output", "").find("aws-view-marker"), std::string::npos) << listed;
  json cell = host(*child, 4, sid, "python_exec_sandbox",
                   {{"code", "for p in ['" + seen + "', '" + direct + "']:\n"
                             "    try:\n        print(open(p).read())\n    except OSError as e:\n        print('refused', e.errno)\n"}});
  EXPECT_EQ(base::json::Marshal(cell).find("aws-view-marker"), std::string::npos) << cell;
  for (const auto& p : {seen, direct}) {
    json read = host(*child, 5, sid, "fs_read_file", {{"path", p}});
    EXPECT_EQ(base::json::Marshal(read).find("aws-view-marker"), std::string::npos) << read;
    json copy = host(*child, 6, sid, "fs_share_copy", {{"path", p}});
    EXPECT_EQ(copy.value("copy", ""), "") << copy;
  }
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A confined command's /tmp is the session's own: it sees nothing of the host's /tmp (a file, a
// path socket there receive nothing), what it writes there stays out of the host's /tmp, and the
// session's next command finds it again.
TEST_F(SandboxBoundaryE2ETest, ConfinedCommandsHaveASlashTmpOfTheSessionsOwn) {
  const std::string tag = "quillo-e2e-" + std::to_string(::getpid());
  const std::string hostFile = "/tmp/" + tag + ".txt", hostSocket = "/tmp/" + tag + ".sock";
  ASSERT_OK(base::fs::WriteFile(hostFile, "host-tmp-marker\n"));
  const int fd = listenAt(hostSocket);
  auto child = Start();
  const std::string sid = session(*child, 2);
  json first = host(*child, 3, sid, "bash_exec_sandbox",
                    {{"command", "cat " + hostFile +
                                     " 2>&1; python3 -c \"import socket; s = socket.socket(socket.AF_UNIX)\n"
                                     "try:\n    s.connect('" +
                                     hostSocket +
                                     "'); print('reached')\nexcept OSError: print('refused')\"; "
                                     "echo session-own > /tmp/" +
                                     tag + "-own.txt && echo wrote"}});
  const std::string text = first.value("output", "");
  EXPECT_EQ(text.find("host-tmp-marker"), std::string::npos) << first;
  EXPECT_NE(text.find("refused"), std::string::npos) << first;
  EXPECT_TRUE(text.ends_with("wrote")) << first;
  EXPECT_LT(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC), 0) << "the host's socket was reached";
  EXPECT_FALSE(base::fs::Exists("/tmp/" + tag + "-own.txt")) << "it went into the host's /tmp";
  json again = host(*child, 4, sid, "bash_exec_sandbox", {{"command", "cat /tmp/" + tag + "-own.txt"}});
  EXPECT_EQ(again.value("output", ""), "session-own") << again;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  ::close(fd);
  (void)::unlink(hostSocket.c_str());
  (void)::unlink(hostFile.c_str());
}

// The host roads read and write the session's /tmp, as its commands do: what a confined command
// left at /tmp/note.txt is what the file tool reads there, what the file tool writes in /tmp the
// next command finds, and a file the host keeps in its own /tmp (outside every root) is neither
// read nor written by the file tool, nor listed.
TEST_F(SandboxBoundaryE2ETest, TheFileToolReadsAndWritesTheSessionsOwnTmp) {
  const std::string tag = "quillo-e2e-tool-" + std::to_string(::getpid());
  const std::string hostFile = "/tmp/" + tag + ".txt";
  const removedAtEnd outside{{hostFile}};
  ASSERT_OK(base::fs::WriteFile(hostFile, "host-tmp-marker\n"));
  auto child = Start();
  const std::string sid = session(*child, 2);
  json wrote = host(*child, 3, sid, "bash_exec_sandbox", {{"command", "printf session-note > /tmp/note.txt && echo wrote"}});
  ASSERT_EQ(wrote.value("output", ""), "wrote") << wrote;
  json note = host(*child, 4, sid, "fs_read_file", {{"path", "/tmp/note.txt"}});
  EXPECT_NE(base::json::Marshal(note).find("session-note"), std::string::npos) << note;
  json read = host(*child, 5, sid, "fs_read_file", {{"path", hostFile}});
  EXPECT_EQ(base::json::Marshal(read).find("host-tmp-marker"), std::string::npos) << read;
  json listed = host(*child, 6, sid, "fs_list_dir", {{"path", "/tmp"}});
  EXPECT_NE(base::json::Marshal(listed).find("note.txt"), std::string::npos) << listed;
  EXPECT_EQ(base::json::Marshal(listed).find(tag), std::string::npos) << listed;
  json written = host(*child, 7, sid, "fs_write_file", {{"path", hostFile}, {"content", "from-the-tool"}, {"mode", "write"}});
  EXPECT_EQ(written.value("err", ""), "") << written;
  EXPECT_EQ(base::fs::ReadFile(hostFile).value_or(""), "host-tmp-marker\n") << "the host's /tmp was written";
  json seen = host(*child, 8, sid, "bash_exec_sandbox", {{"command", "cat " + hostFile}});
  EXPECT_EQ(seen.value("output", ""), "from-the-tool") << seen;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The host's other temporary roots are shared with its programs too: an agent listens in the
// server's TMPDIR (an ssh agent's ssh-XXXX/agent.N), a program keeps its files there and in
// /var/tmp. A confined command sees a folder of the session's own at each, as at /tmp: its TMPDIR
// is there and usable, it reaches no socket and reads no file of the host's there, what it writes
// there stays out of the host's folder and its next command finds it again (another session's
// commands do not), the file tool reads what it wrote there, and a socket a command makes in its
// TMPDIR it reaches. Whether TMPDIR lies below /tmp (the session's /tmp holds it) or outside it (a
// folder of its own is bound there), or is a link: then the link and where it leads are one
// folder, for the commands and the file tool alike.
TEST_F(SandboxBoundaryE2ETest, TheServersTmpdirAndVarTmpAreTheSessionsOwn) {
  const testsupport::OutsideDir outside("boundary-tmpdir");
  ASSERT_FALSE(outside.path().empty());
  const std::string tag = "quillo-e2e-tmpdir-" + std::to_string(::getpid());
  struct tmpdirCase {
    std::string name, tmpdir;
    std::string real;  // where TMPDIR, a link, leads (empty: it is no link)
  };
  const std::vector<tmpdirCase> cases = {
      {"below the test's temporary folder", home_ + "/t", ""},
      {"outside every temporary folder", outside.path() + "/t", ""},
      {"a link below /tmp to a folder outside it", home_ + "/t-link", outside.path() + "/t-real"},
      {"a link outside /tmp to a folder below it", outside.path() + "/t-link", home_ + "/t-real"},
  };
  // /var/tmp where the test may write there.
  const bool varTmp = ::access("/var/tmp", W_OK) == 0;
  const std::string varFile = "/var/tmp/" + tag + ".txt", varSocket = "/var/tmp/" + tag + ".sock";
  const removedAtEnd leftOutside{{varFile, varSocket}};
  auto connect = [](const std::string& path) {
    return "python3 -c \"import socket; s = socket.socket(socket.AF_UNIX)\ntry:\n    s.connect('" + path +
           "'); print('reached')\nexcept OSError: print('refused')\"; ";
  };
  int id = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.real.empty()) {
      ASSERT_OK(base::fs::MkdirAll(c.real, 0700));
      ASSERT_OK(base::fs::Symlink(c.real, c.tmpdir));
    }
    const std::string agent = c.tmpdir + "/ssh-q/agent.1", hostFile = c.tmpdir + "/ssh-q/notes.txt";
    ASSERT_OK(base::fs::MkdirAll(c.tmpdir + "/ssh-q", 0700));
    ASSERT_OK(base::fs::WriteFile(hostFile, "host-tmpdir-marker\n"));
    const int agentFd = listenAt(agent);
    std::vector<std::string> sockets = {agent}, files = {hostFile};
    int varFd = -1;
    if (varTmp) {
      ASSERT_OK(base::fs::WriteFile(varFile, "host-tmpdir-marker\n"));
      (void)::unlink(varSocket.c_str());
      varFd = listenAt(varSocket);
      sockets.push_back(varSocket);
      files.push_back(varFile);
    }
    env_["TMPDIR"] = c.tmpdir;
    auto child = Start();
    const std::string sid = session(*child, ++id);
    // Its TMPDIR is a folder it may write, where a program's temporary files go.
    std::string script =
        "[ \"$TMPDIR\" = '" + c.tmpdir +
        "' ] && [ -d \"$TMPDIR\" ] && [ -w \"$TMPDIR\" ] && f=$(mktemp) && [ \"${f%/*}\" = \"$TMPDIR\" ] && "
        "echo usable; ";
    for (const auto& s : sockets) script += connect(s);
    for (const auto& f : files) script += "cat " + f + " 2>/dev/null; ";
    // A socket of its own in its TMPDIR, as a test suite makes one and connects to it.
    const std::string own = c.tmpdir + "/own.sock";
    script += "python3 -c \"import socket, os\nl = socket.socket(socket.AF_UNIX); l.bind('" + own +
              "'); l.listen(1)\ns = socket.socket(socket.AF_UNIX); s.connect('" + own +
              "'); print('own reached')\"; echo session-own > " + c.tmpdir + "/own.txt && echo wrote";
    json first = host(*child, ++id, sid, "bash_exec_sandbox", {{"command", script}});
    const std::string text = first.value("output", "");
    // Each host's socket refused, no host's file read, its own socket reached, its file written.
    std::string want = "usable\n";
    for (size_t i = 0; i < sockets.size(); ++i) want += "refused\n";
    EXPECT_EQ(text, want + "own reached\nwrote") << first;
    EXPECT_LT(::accept4(agentFd, nullptr, nullptr, SOCK_CLOEXEC), 0) << "the agent's socket was reached";
    if (varFd >= 0) {
      EXPECT_LT(::accept4(varFd, nullptr, nullptr, SOCK_CLOEXEC), 0) << "/var/tmp's socket was reached";
    }
    EXPECT_FALSE(base::fs::Exists(c.tmpdir + "/own.txt")) << "it went into the host's TMPDIR";
    EXPECT_FALSE(base::fs::Exists(own)) << "its socket went into the host's TMPDIR";
    // What it wrote there it finds again, by TMPDIR's name and, for a link, where the link leads.
    std::vector<std::string> names = {c.tmpdir};
    if (!c.real.empty()) names.push_back(c.real);
    for (const auto& at : names) {
      json again = host(*child, ++id, sid, "bash_exec_sandbox", {{"command", "cat " + at + "/own.txt"}});
      EXPECT_EQ(again.value("output", ""), "session-own") << at << ": " << again;
      // The file tool sees what the commands see there.
      json note = host(*child, ++id, sid, "fs_read_file", {{"path", at + "/own.txt"}});
      EXPECT_NE(base::json::Marshal(note).find("session-own"), std::string::npos) << at << ": " << note;
    }
    for (const auto& f : files) {
      json read = host(*child, ++id, sid, "fs_read_file", {{"path", f}});
      EXPECT_EQ(base::json::Marshal(read).find("host-tmpdir-marker"), std::string::npos) << f << ": " << read;
    }
    // Another session's TMPDIR is a folder of its own: nothing of the first's is there.
    const std::string other = session(*child, ++id);
    json listed =
        host(*child, ++id, other, "bash_exec_sandbox",
             {{"command", "ls -A \"$TMPDIR\" && echo listed; cat \"$TMPDIR/own.txt\" 2>/dev/null"}});
    const std::string seen = listed.value("output", "");
    EXPECT_NE(seen.find("listed"), std::string::npos) << listed;
    for (const char* name : {"own.txt", "own.sock", "ssh-q", "session-own"})
      EXPECT_EQ(seen.find(name), std::string::npos) << name << " in another session's TMPDIR: " << listed;
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
    ::close(agentFd);
    if (varFd >= 0) ::close(varFd);
    (void)::unlink(varSocket.c_str());
  }
}

// The trash every session shares lies in the task-output folder (~/Documents/quillo-perch/.trash
// by default), which a session whose workspace is the home may move away, leaving a link in its
// place. A later session's commands still start (the sandbox refuses a writable root reached
// through a link, and started none of them), its deletions go to a trash reached through no link,
// and nothing is made where the link leads.
TEST_F(SandboxBoundaryE2ETest, ASessionThatLinksTheSharedTrashAwayBreaksNoLaterSessionsCommands) {
  const std::string shared = home_ + "/Documents/quillo-perch", elsewhere = home_ + "/elsewhere";
  ASSERT_OK(base::fs::MkdirAll(elsewhere));
  ws_ = home_;
  auto child = Start();
  const std::string a = session(*child, 2);
  json swapped = host(*child, 3, a, "bash_exec_sandbox",
                      {{"command", "mv Documents/quillo-perch Documents/moved && ln -s '" + elsewhere +
                                       "' Documents/quillo-perch && echo swapped"}});
  EXPECT_EQ(swapped.value("output", ""), "swapped") << swapped;
  ws_ = home_ + "/ws";
  const std::string b = session(*child, 4);
  json out = host(*child, 5, b, "bash_exec_sandbox",
                  {{"command", "echo kept > doomed.txt && rm doomed.txt && echo removed"}});
  EXPECT_EQ(out.value("err", ""), "") << out;
  const std::string output = out.value("output", "");
  EXPECT_TRUE(output.ends_with("removed")) << out;
  EXPECT_FALSE(base::fs::Exists(ws_ + "/doomed.txt"));
  // The report names where the file went: a trash folder, or the desktop's trash.
  const std::string moved = "已移入回收站：doomed.txt -> ";
  if (size_t at = output.find(moved); at != std::string::npos) {
    const std::string dest = output.substr(at + moved.size(), output.find('\n', at) - at - moved.size());
    EXPECT_FALSE(dest.starts_with(shared + "/")) << "moved through the link: " << dest;
    EXPECT_EQ(base::fs::ReadFile(dest).value_or(""), "kept\n") << out;
  } else {
    EXPECT_NE(output.find("已移入系统回收站：doomed.txt"), std::string::npos) << out;
  }
  auto left = base::fs::ReadDir(elsewhere);
  ASSERT_TRUE(left.has_value()) << left.error().Text();
  EXPECT_TRUE(left->empty()) << "something was made where the link leads: " << left->front().name;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
