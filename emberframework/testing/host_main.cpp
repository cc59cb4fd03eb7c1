// ember-host: a host of the bridge library for the whole-program tests, as the front end's add-on
// is one. It links no Qt: it opens libemberframework.so from the folder it is given (local symbols,
// lazy binding), resolves createElectronFrameworkObject and drives the framework object by commands
// on standard input, one a line, each answered on standard output in a line beginning with the
// command's name:
//
//   init <json>                    "init true|false"
//   call <method> <json>           "call <answer>" ("call false" when refused)
//   asynCall <method> <json>       "asynCall true|false"; the answer later: "answer <method> <text>"
//   addListener <event>            "addListener <id>"; each event later: "event <event> <text>"
//   removeListener <id>            "removeListener"
//   registerCallbackFunc <name>    "registerCallbackFunc true|false"; each call later:
//                                  "callbackFunc <name> <text>"
//   uninit                         "uninit true|false"
//   ping TOKEN                     "pong TOKEN", after all before it
//   quit                           (or the end of input) closes the library and ends
//
//   ember-host --lib FOLDER
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "emberframework/core/ielectron_framework.h"

namespace {

// Recursive: a command whose answers may come at once holds it from its call until its own line
// is written, so that its line always comes before them.
std::recursive_mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class Sink : public emberframeworkspace::IKElectronCallResult {
 public:
  void setResult(const char* data, std::size_t length) override { text.assign(data, length); }
  std::string text;
};

// Answers and events arrive on the bridge's threads; each is one line.
class LineCallback : public emberframeworkspace::IElectronCallback {
 public:
  explicit LineCallback(std::string prefix) : prefix_(std::move(prefix)) {}
  void callback(const char* text) override { say(prefix_ + " " + text); }

 private:
  std::string prefix_;
};

// The first word of rest, which loses it and the blank after it.
std::string word(std::string& rest) {
  const size_t end = rest.find(' ');
  std::string first = rest.substr(0, end);
  rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--lib") == 0) folder = argv[i + 1];
  }
  const std::string path = folder + "/libemberframework.so";
  void* handle = ::dlopen(path.c_str(), RTLD_LOCAL | RTLD_LAZY);
  if (handle == nullptr) {
    say(std::string("load failed: ") + ::dlerror());
    return 1;
  }
  auto create = reinterpret_cast<CreateElectronFrameworkObjectFunc>(
      ::dlsym(handle, emberframeworkspace::kCreateElectronFrameworkObjectName));
  if (create == nullptr) {
    say("load failed: no createElectronFrameworkObject");
    return 1;
  }
  emberframeworkspace::IElectronFramework* framework = create();
  say("loaded");

  // Callbacks live to the end: an answer may come after the command that asked for it.
  std::deque<std::unique_ptr<LineCallback>> callbacks;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string rest = line;
    const std::string command = word(rest);
    if (command == "quit") break;
    if (command == "init") {
      say(std::string("init ") + (framework->init(rest.c_str()) ? "true" : "false"));
    } else if (command == "uninit") {
      say(std::string("uninit ") + (framework->uninit() ? "true" : "false"));
    } else if (command == "call") {
      const std::string method = word(rest);
      Sink sink;
      say(framework->call(method.c_str(), rest.c_str(), &sink) ? "call " + sink.text : "call false");
    } else if (command == "asynCall") {
      const std::string method = word(rest);
      callbacks.push_back(std::make_unique<LineCallback>("answer " + method));
      std::lock_guard lock(outMu);
      say(std::string("asynCall ") +
          (framework->asynCall(method.c_str(), rest.c_str(), callbacks.back().get()) ? "true" : "false"));
    } else if (command == "addListener") {
      callbacks.push_back(std::make_unique<LineCallback>("event " + rest));
      say("addListener " + std::to_string(framework->addListener(rest.c_str(), callbacks.back().get())));
    } else if (command == "registerCallbackFunc") {
      callbacks.push_back(std::make_unique<LineCallback>("callbackFunc " + rest));
      std::lock_guard lock(outMu);
      say(std::string("registerCallbackFunc ") +
          (framework->registerCallbackFunc(rest.c_str(), callbacks.back().get()) ? "true" : "false"));
    } else if (command == "removeListener") {
      framework->removeListener(std::stoull(rest));
      say("removeListener");
    } else if (command == "ping") {
      say("pong " + rest);
    } else {
      say("unknown " + command);
    }
  }
  ::dlclose(handle);
  say("bye");
  return 0;
}
