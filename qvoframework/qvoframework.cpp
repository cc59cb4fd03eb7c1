// The Node add-on qvoframework.node: its one export, Create, returns a script object whose methods
// drive the bridge library (libemberframework) through the process's EmberFramework. Answers,
// events and callback-function calls come back on bridge threads and reach the script's functions
// on the script thread through thread-safe functions.
#include <napi.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "qvoframework/ember_framework.h"
#include "qvoframework/tsfn_context.h"

namespace emberframeworkspace {
namespace {

constexpr const char* kWrongNumberOfArguments = "Wrong number of arguments";
constexpr const char* kWrongArguments = "Wrong arguments";

// The listeners' thread-safe function contexts by listener id. Script thread only.
std::map<std::uint64_t, std::shared_ptr<ListenTsfnContext>>& listenContexts() {
  static auto* const s_contexts = new std::map<std::uint64_t, std::shared_ptr<ListenTsfnContext>>();
  return *s_contexts;
}

// Raises a TypeError; the value returned beside it never reaches the script.
Napi::Value typeError(Napi::Env env, const char* text, Napi::Value value) {
  Napi::TypeError::New(env, text).ThrowAsJavaScriptException();
  return value;
}

// The delivery function of a listener or of a registered callback function: each text becomes one
// task; the thread-safe function stays for the next.
KElectronCallback::Delivery listenDelivery(const std::shared_ptr<ListenTsfnContext>& context) {
  return [context](std::string text, std::function<void()> release) {
    context->tsfnContext->queue([text = std::move(text), release = std::move(release),
                                 active = context->active](Napi::Env env, Napi::Function function) {
      if (!active->load()) return;
      function.Call({Napi::String::New(env, text)});
      release();
    });
  };
}

std::shared_ptr<ListenTsfnContext> makeListenContext(Napi::Env env, Napi::Function function) {
  auto context = std::make_shared<ListenTsfnContext>();
  context->tsfnContext = CreateTsfnContext(env, function);
  if (!context->tsfnContext) return nullptr;
  return context;
}

Napi::Value Init(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2) return typeError(env, kWrongNumberOfArguments, Napi::Boolean::New(env, false));
  const std::string json = info[0].As<Napi::String>().Utf8Value();
  if (env.IsExceptionPending()) return env.Undefined();
  const std::string folder = info[1].As<Napi::String>().Utf8Value();
  if (env.IsExceptionPending()) return env.Undefined();
  return Napi::Boolean::New(env, EmberFramework::getInstance()->init(json, folder));
}

Napi::Value Uninit(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  EmberFramework* framework = EmberFramework::getInstance();
  if (framework->isInitialised()) {
    framework->uninit();
    UnrefLiveTsfns(env);
  }
  return Napi::Boolean::New(env, true);
}

Napi::Value Call(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2) return typeError(env, kWrongNumberOfArguments, Napi::String::New(env, "failed"));
  if (!info[0].IsString() || !info[1].IsString()) {
    return typeError(env, kWrongArguments, Napi::String::New(env, "failed"));
  }
  std::string output;
  (void)EmberFramework::getInstance()->call(info[0].As<Napi::String>().Utf8Value(),
                                            info[1].As<Napi::String>().Utf8Value(), output);
  return Napi::String::New(env, output);
}

Napi::Value AsynCall(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 3) return typeError(env, kWrongNumberOfArguments, Napi::Boolean::New(env, false));
  if (!info[0].IsString() || !info[1].IsString() || !info[2].IsFunction()) {
    return typeError(env, kWrongArguments, Napi::Boolean::New(env, false));
  }
  std::shared_ptr<TsfnContext> context = CreateTsfnContext(env, info[2].As<Napi::Function>());
  if (!context) return env.Undefined();
  // Runs on the answering thread, once. The task deletes the one-shot callback object on the script
  // thread after the answer function ran; the function finishes once that task has run.
  KElectronCallback::Delivery delivery = [context](std::string text, std::function<void()> release) {
    const std::shared_ptr<TsfnContext> held = context;
    held->queue(
        [text = std::move(text), release = std::move(release)](Napi::Env env, Napi::Function function) {
          function.Call({Napi::String::New(env, text)});
          release();
        });
    held->release();
  };
  const bool accepted = EmberFramework::getInstance()->asynCall(
      info[0].As<Napi::String>().Utf8Value(), info[1].As<Napi::String>().Utf8Value(), std::move(delivery));
  // Refused, or no bridge: the callback object is gone and nothing will answer.
  if (!accepted) context->release();
  return Napi::Boolean::New(env, accepted);
}

Napi::Value AddListener(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2) return typeError(env, kWrongNumberOfArguments, Napi::Number::New(env, 0));
  if (!info[0].IsString() || !info[1].IsFunction())
    return typeError(env, kWrongArguments, Napi::Number::New(env, 0));
  std::shared_ptr<ListenTsfnContext> context = makeListenContext(env, info[1].As<Napi::Function>());
  if (!context) return env.Undefined();
  const std::uint64_t id = EmberFramework::getInstance()->addListener(info[0].As<Napi::String>().Utf8Value(),
                                                                      listenDelivery(context));
  context->listenerId = id;
  // A context not entered goes here, and its thread-safe function with it.
  if (id != 0) listenContexts().emplace(id, context);
  return Napi::Number::New(env, static_cast<double>(id));
}

Napi::Value RemoveListener(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1) return typeError(env, kWrongNumberOfArguments, Napi::Boolean::New(env, false));
  if (!info[0].IsNumber()) return typeError(env, kWrongArguments, Napi::Boolean::New(env, false));
  const auto id = static_cast<std::uint64_t>(info[0].As<Napi::Number>().Int64Value());
  auto found = listenContexts().find(id);
  if (found != listenContexts().end()) {
    found->second->active->store(false);
    listenContexts().erase(found);
  }
  // Deletes the listener's callback object, and with it the context's last share.
  EmberFramework::getInstance()->removeListener(id);
  return Napi::Boolean::New(env, true);
}

Napi::Value RegisterCallbackFunc(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2) return typeError(env, kWrongNumberOfArguments, Napi::Boolean::New(env, false));
  if (!info[0].IsString() || !info[1].IsFunction()) {
    return typeError(env, kWrongArguments, Napi::Boolean::New(env, false));
  }
  std::shared_ptr<ListenTsfnContext> context = makeListenContext(env, info[1].As<Napi::Function>());
  if (!context) return env.Undefined();
  const bool accepted = EmberFramework::getInstance()->registerCallbackFunc(
      info[0].As<Napi::String>().Utf8Value(), listenDelivery(context));
  return Napi::Boolean::New(env, accepted);
}

// Create(): a new object whose methods all drive the process's one EmberFramework.
Napi::Value CreateElectronFrameworkObject(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object object = Napi::Object::New(env);
  const std::pair<const char*, Napi::Function::Callback> methods[] = {
      {"init", Init},
      {"uninit", Uninit},
      {"call", Call},
      {"asynCall", AsynCall},
      {"addListener", AddListener},
      {"removeListener", RemoveListener},
      {"registerCallbackFunc", RegisterCallbackFunc},
  };
  for (const auto& [name, function] : methods) {
    object.Set(name, Napi::Function::New(env, function, name));
    if (env.IsExceptionPending()) return env.Undefined();
  }
  return object;
}

Napi::Object RegisterModule(Napi::Env env, Napi::Object exports) {
  exports.Set("Create", Napi::Function::New(env, CreateElectronFrameworkObject, "Create"));
  return exports;
}

}  // namespace
}  // namespace emberframeworkspace

namespace {
Napi::Object RegisterQvoFramework(Napi::Env env, Napi::Object exports) {
  return emberframeworkspace::RegisterModule(env, exports);
}
}  // namespace

NODE_API_MODULE(qvoframework, RegisterQvoFramework)
