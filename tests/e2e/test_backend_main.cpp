// quillo-test-backend: the backend a turn of quillo needs, on 127.0.0.1, with no account and no
// model service behind it: the whole-program tests' fake account backend (any credential is the
// account "u1"; its session directory kept in memory, a create answering the new session's id
// alone, as the backend does), the credits service that gives each run its
// id, a model list of one model (quillo/pro), and a model whose answers are canned: asked first, it
// runs a bash command; given the command's result, a Python cell; given the cell's too, it answers.
//
//   quillo-test-backend        prints its address, "http://127.0.0.1:<port>", on one line, then
//                              serves until its standard input ends or it is stopped (SIGINT, SIGTERM)
//
// quillo reaches it through two settings of its configuration file: the account backend,
// runtime_api.base_url = the address, and the model road, llm.backend.endpoint = the address +
// /api/public/v1/agent-runtime/chat/completions. scripts/try runs one conversation over it.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/e2e/chat_stream.h"
#include "tests/e2e/fake_backend.h"

namespace {

namespace chat = tests::e2e::chatstream;

// occurrences counts the times needle stands in text.
size_t occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// cannedAnswer answers a chat request by how many tool results its history holds.
std::string cannedAnswer(std::string_view body) {
  switch (occurrences(body, "\"tool_call_id\"")) {
    case 0:
      return chat::ToolCall("call-bash", "bash", R"({"command":"echo hello from bash","brief":"say hello"})");
    case 1:
      return chat::ToolCall("call-python", "python_cell_exec",
                            R"J({"brief":"add up","code":"print(sum(range(10)))"})J");
    default:
      return chat::Answer("bash printed \"hello from bash\", and the Python cell added up range(10): 45.");
  }
}

// waitForTheEnd returns when standard input ends or a stop signal comes (blocked before any thread
// starts, so that every thread inherits the mask and the signal waits in the descriptor).
void waitForTheEnd(int signals) {
  struct pollfd fds[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                          {.fd = signals, .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents) {
      char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    const bool help = arg == "--help" || arg == "-h";
    std::fputs(
        "Usage: quillo-test-backend\n"
        "\n"
        "Serves the backend a turn of quillo needs on 127.0.0.1, with canned answers: the account\n"
        "backend (runtime_api.base_url), the run ids, a model list of quillo/pro and a model\n"
        "(llm.backend.endpoint = the address + /api/public/v1/agent-runtime/chat/completions) that\n"
        "runs a bash command, then a Python cell, then answers. Prints its address on one line and\n"
        "serves until standard input ends.\n",
        help ? stdout : stderr);
    return help ? 0 : 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  (void)::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
  signal(SIGPIPE, SIG_IGN);

  tests::e2e::FakeBackend backend;
  backend.SetCreateAnswersDetail(false);
  std::atomic<int> runs{0};
  httplib::Server& srv = backend.Server();
  srv.Post("/api/public/v1/credits/runs", [&runs](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":{"run_id":")" + std::to_string(4240 + ++runs) +
                        R"(","status":"created","balance":10,"credit_enabled":true}})",
                    "application/json");
  });
  srv.Get("/api/smartdesk/v1/sessions/plans", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":{"plans":[],"models":[{"key":"pro",)"
                    R"J("name":"Pro (canned)","desc":"the test backend's canned model","tag":"",)J"
                    R"("support_multimodal":false}]}})",
                    "application/json");
  });
  srv.Post("/api/public/v1/agent-runtime/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(cannedAnswer(req.body), "text/event-stream");
  });
  backend.Start();
  std::printf("%s\n", backend.URL().c_str());
  std::fflush(stdout);
  waitForTheEnd(signals);
  backend.Stop();
  return 0;
}
