// node.exe of the Windows add-on test: loads the add-on as node does, registers it and drives it as
// a script would, against the test bridge (test_bridge.cpp). Each check prints a line; the exit
// status is 1 when one failed.
//
//   node.exe <add-on file> <folder of the test bridge> <folder without a bridge>
//
// The folders may have any name: the script gives the bridge's one letters outside ASCII.
#include <cstdio>
#include <string>
#include <vector>

#include "napi_host.h"
#include "windows_text.h"

namespace {

using napihost::Call;
using napihost::Get;
using napihost::Number;
using napihost::String;
using napihost::Text;
using napihost::Thrown;
using wintest::Check;
using wintest::DllDirectory;

DWORD g_mainThread = 0;

// What a script function of the host received: the texts and whether each came on the main thread.
struct Received {
  std::vector<std::string> texts;
  bool offThread = false;
  napi_value function = nullptr;
};

napi_value Recorder(Received& received) {
  received.function = napihost::Function([&received](const std::vector<napi_value>& args) -> napi_value {
    received.texts.push_back(args.empty() ? std::string("<no argument>") : Text(args[0]));
    if (::GetCurrentThreadId() != g_mainThread) received.offThread = true;
    return nullptr;
  });
  return received.function;
}

napi_value Method(napi_value object, const char* name, std::vector<napi_value> args, Thrown* thrown = nullptr) {
  return Call(Get(object, name), args, thrown);
}

void CheckArgumentErrors(napi_value object) {
  const napi_value f = napihost::Function([](const std::vector<napi_value>&) -> napi_value { return nullptr; });
  struct Case {
    const char* method;
    std::vector<napi_value> args;
    const char* message;
  };
  const Case cases[] = {
      {"init", {String("{}")}, "Wrong number of arguments"},
      {"call", {String("a")}, "Wrong number of arguments"},
      {"call", {Number(1), String("{}")}, "Wrong arguments"},
      {"asynCall", {String("a"), String("{}")}, "Wrong number of arguments"},
      {"asynCall", {String("a"), String("{}"), String("not a function")}, "Wrong arguments"},
      {"addListener", {String("account.cookieUpdated")}, "Wrong number of arguments"},
      {"addListener", {Number(1), f}, "Wrong arguments"},
      {"removeListener", {}, "Wrong number of arguments"},
      {"removeListener", {String("1")}, "Wrong arguments"},
      {"registerCallbackFunc", {String("test.cb"), String("f")}, "Wrong arguments"},
  };
  for (const Case& c : cases) {
    Thrown thrown;
    Method(object, c.method, c.args, &thrown);
    Check(thrown.thrown && thrown.kind == "TypeError" && thrown.message == c.message,
          std::string(c.method) + " with " + std::to_string(c.args.size()) + " argument(s) throws TypeError \"" +
              c.message + "\" (got " + thrown.kind + " \"" + thrown.message + "\")");
  }
  Check(napihost::LiveThreadSafeFunctions() == 0, "refused arguments leave no thread-safe function");
}

}  // namespace

int main() {
  const std::vector<std::string> args = wintest::Arguments();
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: node.exe <add-on file> <bridge folder> <folder without a bridge>\n");
    return 2;
  }
  g_mainThread = ::GetCurrentThreadId();
  const std::string bridgeFolder = args[2];
  const std::string emptyFolder = args[3];

  // As node loads add-ons: by path, the add-on's own folder searched for what it imports.
  HMODULE addon = ::LoadLibraryExW(wintest::Wide(args[1]).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  Check(addon != nullptr, "the add-on loads, its Node-API imports resolved against this node.exe");
  if (addon == nullptr) return 1;
  using ApiVersionFunc = int32_t (*)();
  using RegisterFunc = napi_value (*)(napi_env, napi_value);
  auto apiVersion = reinterpret_cast<ApiVersionFunc>(reinterpret_cast<void (*)()>(::GetProcAddress(addon, "node_api_module_get_api_version_v1")));
  auto registerModule = reinterpret_cast<RegisterFunc>(reinterpret_cast<void (*)()>(::GetProcAddress(addon, "napi_register_module_v1")));
  Check(apiVersion != nullptr && apiVersion() == 8, "the add-on reports Node-API version 8");
  Check(registerModule != nullptr, "the add-on exports its registration entry");
  if (registerModule == nullptr) return 1;

  napi_value exports = registerModule(napihost::Env(), napihost::NewObject());
  napi_value create = Get(exports, "Create");
  Check(napihost::TypeOf(create) == napi_function && napihost::PropertyNames(exports).size() == 1,
        "registration sets one property, the function Create");
  Thrown thrown;
  napi_value first = Call(create, {}, &thrown);
  napi_value second = Call(create, {});
  bool allMethods = !thrown.thrown && first != second;
  for (const char* name :
       {"init", "uninit", "call", "asynCall", "addListener", "removeListener", "registerCallbackFunc"}) {
    allMethods = allMethods && napihost::TypeOf(Get(first, name)) == napi_function &&
                 napihost::TypeOf(Get(second, name)) == napi_function;
  }
  Check(allMethods, "Create returns a new object with the seven methods each time");

  CheckArgumentErrors(first);
  Check(Text(Method(first, "call", {String("test.echo"), String("{}")})).empty(), "call before init answers \"\"");
  Received early;
  Check(!napihost::BooleanOf(Method(first, "asynCall", {String("test.answer"), String("{}"), Recorder(early)})) &&
            napihost::NumberOf(Method(first, "addListener", {String("account.cookieUpdated"), early.function})) == 0,
        "asynCall before init is false, addListener 0");
  Check(napihost::RunToIdle() && early.texts.empty(), "calls refused before init release their thread-safe functions");

  // The DLL search folder while the bridge loads is its folder; the one the process had is back
  // afterwards, whether init found the bridge or not.
  const std::string initJson = R"({"appName":"crosswin","app":{"version":"1.0"}})";
  ::SetDllDirectoryW(nullptr);
  Check(!napihost::BooleanOf(Method(first, "init", {String(initJson), String(emptyFolder)})),
        "init from a folder without the bridge is false");
  Check(DllDirectory().empty(), "after a failed init no DLL search folder is set, as before it");
  Check(!napihost::BooleanOf(Method(second, "init", {String(initJson), String(bridgeFolder)})),
        "a second init without uninit is false, also after a failed one");
  Check(napihost::BooleanOf(Method(first, "uninit", {})), "uninit answers true");

  const std::wstring prior = L"C:\\windows\\temp";
  ::SetDllDirectoryW(prior.c_str());
  Check(napihost::BooleanOf(Method(first, "init", {String(initJson), String(bridgeFolder)})),
        "init from the bridge's folder is true (the bridge's own import found there)");
  Check(DllDirectory() == prior, "after init the DLL search folder is the one set before it");
  const std::string seen = Text(Method(second, "call", {String("test.loadFolder"), String("{}")}));
  Check(seen == bridgeFolder, "while the bridge loaded the search folder was its folder (saw \"" + seen + "\")");
  ::SetDllDirectoryW(nullptr);

  const std::string echo = Text(Method(second, "call", {String("test.echo"), String(R"({"a":1})")}));
  Check(echo == R"({"method":"test.echo","params":{"a":1}})",
        "call through the other object reaches the bridge and answers its text (" + echo + ")");
  Check(Text(Method(first, "call", {String("test.none"), String("{}")})).empty(),
        "call the bridge gives no answer answers \"\"");

  Received answers;
  Check(napihost::BooleanOf(Method(first, "asynCall", {String("test.answer"), String(R"({"n":2})"), Recorder(answers)})),
        "asynCall is accepted");
  napihost::RunUntil([&] { return !answers.texts.empty(); });
  Check(napihost::RunToIdle(), "the answer's thread-safe function ends after its one call");
  Check(answers.texts == std::vector<std::string>{R"({"answer":"test.answer","params":{"n":2}})"} && !answers.offThread,
        "the asynchronous answer reaches the function once, with its text, on the main thread");
  Received refused;
  Check(!napihost::BooleanOf(Method(first, "asynCall", {String("test.refuse"), String("{}"), Recorder(refused)})),
        "asynCall the bridge refuses is false");
  Check(napihost::RunToIdle() && refused.texts.empty() && napihost::LiveThreadSafeFunctions() == 0,
        "a refused asynCall releases its thread-safe function and never calls the function");

  Received events;
  Check(napihost::NumberOf(Method(first, "addListener", {String("account.nope"), Recorder(events)})) == 0 &&
            napihost::RunToIdle() && napihost::LiveThreadSafeFunctions() == 0,
        "addListener of an event the bridge does not know is 0 and keeps nothing");
  const double id = napihost::NumberOf(Method(first, "addListener", {String("account.cookieUpdated"), events.function}));
  Check(id >= 1099511627776.0, "addListener answers the bridge's id, above 32 bits");
  Check(Text(Method(first, "call", {String("test.emit"), String(R"({"e":1})")})) == R"({"delivered":1})",
        "the bridge delivers an event to the listener");
  napihost::RunUntil([&] { return !events.texts.empty(); });
  Check(events.texts == std::vector<std::string>{R"({"e":1})"} && !events.offThread,
        "the listener receives the event's text on the main thread");
  Check(napihost::BooleanOf(Method(second, "removeListener", {Number(id)})), "removeListener of the id answers true");
  Check(Text(Method(first, "call", {String("test.emit"), String(R"({"e":2})")})) == R"({"delivered":0})",
        "the id went back to the bridge unchanged: the listener is gone");
  Check(napihost::RunToIdle() && events.texts.size() == 1 && napihost::LiveThreadSafeFunctions() == 0,
        "after removeListener nothing is delivered and its thread-safe function has ended");
  Check(napihost::BooleanOf(Method(first, "removeListener", {Number(12345)})),
        "removeListener of an id never given answers true");

  Received invoked;
  Check(!napihost::BooleanOf(Method(first, "registerCallbackFunc", {String("test.other"), Recorder(invoked)})),
        "registerCallbackFunc of a name the bridge refuses is false");
  Check(napihost::BooleanOf(Method(first, "registerCallbackFunc", {String("test.cb"), invoked.function})),
        "registerCallbackFunc of a name the bridge takes is true");
  Check(Text(Method(first, "call", {String("test.invoke"), String(R"({"i":3})")})) == R"({"delivered":1})",
        "the bridge invokes the registered function");
  napihost::RunUntil([&] { return !invoked.texts.empty(); });
  Check(invoked.texts == std::vector<std::string>{R"({"i":3})"} && !invoked.offThread,
        "the registered function receives the text on the main thread");

  Check(napihost::BooleanOf(Method(first, "uninit", {})), "uninit after init answers true");
  Check(Text(Method(first, "call", {String("test.echo"), String("{}")})).empty() &&
            napihost::NumberOf(Method(first, "addListener", {String("account.cookieUpdated"), events.function})) == 0,
        "after uninit call answers \"\" and addListener 0");
  Check(napihost::BooleanOf(Method(second, "uninit", {})), "uninit again answers true");

  const std::vector<Thrown> uncaught = napihost::TakeUncaught();
  Check(uncaught.empty(), "no call the loop ran threw (" + std::to_string(uncaught.size()) + ")");
  napihost::Teardown();
  return wintest::Finish();
}
