// gatelite-host: a host of the device library for the whole-program tests. It loads the library as
// the account library does (dlopen, local symbols, lazy binding), installs its log proxy with
// setElectronLogger, and takes one command a line on standard input:
//
//   getDeviceInfo | getDeviceNetworkStatus
//   getDeviceHeader <json>
//   rsaEncodeString <text> | rsaDecodeString <text> | aesEncodeString <text> | aesDecodeString <text>
//   thread <command>                  the command on a new thread of its own
//   deletePtr null | setElectronLogger null
//   quit                              (or the end of input)
//
// It answers each with one line "<function> <text>" ("<function> null" for a null answer) and writes
// every log line of the library as "log <level> <module> <message>". Every text the library hands
// out goes back through deletePtr.
//
//   gatelite-host --lib PATH [--no-logger]
#include <dlfcn.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "gatelite/include/gatelite.h"

namespace {

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string narrow(const std::wstring& text) {
  std::string out;
  for (const wchar_t wc : text) {
    const auto c = static_cast<char32_t>(wc);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class PrintingLogProxy : public IBridgeLogProxy {
 public:
  void writeInfo(const std::wstring& module, const std::wstring& message) override {
    put("info", module, message);
  }
  void writeWarning(const std::wstring& module, const std::wstring& message) override {
    put("warning", module, message);
  }
  void writeError(const std::wstring& module, const std::wstring& message) override {
    put("error", module, message);
  }

 private:
  static void put(const char* level, const std::wstring& module, const std::wstring& message) {
    say(std::string("log ") + level + " " + narrow(module) + " " + narrow(message));
  }
};

struct Library {
  GateliteGetDeviceInfoFunc getDeviceInfo = nullptr;
  GateliteGetDeviceNetworkStatusFunc getDeviceNetworkStatus = nullptr;
  GateliteGetDeviceHeaderFunc getDeviceHeader = nullptr;
  GateliteDeletePtrFunc deletePtr = nullptr;
  GateliteRsaEncodeStringFunc rsaEncodeString = nullptr;
  GateliteRsaDecodeStringFunc rsaDecodeString = nullptr;
  GateliteAesEncodeStringFunc aesEncodeString = nullptr;
  GateliteAesDecodeStringFunc aesDecodeString = nullptr;
  GateliteSetElectronLoggerFunc setElectronLogger = nullptr;

  template <typename F>
  bool resolve(void* handle, F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(handle, name));
    return f != nullptr;
  }
  bool load(void* handle) {
    return resolve(handle, getDeviceInfo, gatelite::kGetDeviceInfoName) &&
           resolve(handle, getDeviceNetworkStatus, gatelite::kGetDeviceNetworkStatusName) &&
           resolve(handle, getDeviceHeader, gatelite::kGetDeviceHeaderName) &&
           resolve(handle, deletePtr, gatelite::kDeletePtrName) &&
           resolve(handle, rsaEncodeString, gatelite::kRsaEncodeStringName) &&
           resolve(handle, rsaDecodeString, gatelite::kRsaDecodeStringName) &&
           resolve(handle, aesEncodeString, gatelite::kAesEncodeStringName) &&
           resolve(handle, aesDecodeString, gatelite::kAesDecodeStringName) &&
           resolve(handle, setElectronLogger, gatelite::kSetElectronLoggerName);
  }
};

// answer writes "<name> <text>" for a text of the library and gives the text back.
void answer(const Library& lib, const std::string& name, char* text) {
  if (text == nullptr) {
    say(name + " null");
    return;
  }
  say(name + " " + text);
  lib.deletePtr(text);
}

void run(const Library& lib, const std::string& line, IBridgeLogProxy* proxy) {
  const size_t space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
  if (command == "thread") {
    std::thread worker([&] { run(lib, argument, proxy); });
    worker.join();
  } else if (command == "getDeviceInfo") {
    answer(lib, command, lib.getDeviceInfo());
  } else if (command == "getDeviceNetworkStatus") {
    answer(lib, command, lib.getDeviceNetworkStatus());
  } else if (command == "getDeviceHeader") {
    answer(lib, command, lib.getDeviceHeader(argument.c_str()));
  } else if (command == "rsaEncodeString") {
    answer(lib, command, lib.rsaEncodeString(argument.c_str()));
  } else if (command == "rsaDecodeString") {
    answer(lib, command, lib.rsaDecodeString(argument.c_str()));
  } else if (command == "aesEncodeString") {
    answer(lib, command, lib.aesEncodeString(argument.c_str()));
  } else if (command == "aesDecodeString") {
    answer(lib, command, lib.aesDecodeString(argument.c_str()));
  } else if (command == "deletePtr") {
    lib.deletePtr(nullptr);
    say("deletePtr done");
  } else if (command == "setElectronLogger") {
    lib.setElectronLogger(argument == "null" ? nullptr : proxy);
    say("setElectronLogger done");
  } else if (!command.empty()) {
    say("unknown " + command);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool logger = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--lib" && i + 1 < argc) {
      path = argv[++i];
    } else if (arg == "--no-logger") {
      logger = false;
    } else {
      std::fprintf(stderr, "usage: gatelite-host --lib PATH [--no-logger]\n");
      return 2;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: gatelite-host --lib PATH [--no-logger]\n");
    return 2;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_LOCAL | RTLD_LAZY);
  if (handle == nullptr) {
    say(std::string("load failed: ") + ::dlerror());
    return 1;
  }
  Library lib;
  if (!lib.load(handle)) {
    say("load failed: an export is missing");
    return 1;
  }
  // The host keeps its proxy alive while the library is loaded.
  static PrintingLogProxy proxy;
  if (logger) lib.setElectronLogger(&proxy);
  say("loaded");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    run(lib, line, &proxy);
  }
  ::dlclose(handle);
  say("bye");
  return 0;
}
