#include "napi_host.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

struct napi_value__ {
  napi_valuetype type = napi_undefined;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<std::pair<std::string, napi_value>> properties;  // objects and functions, in order
  napi_callback callback = nullptr;                             // a function of the add-on
  void* data = nullptr;
  napihost::ScriptFunction script;  // a function of the host
  std::string errorKind;            // set for error objects
};

struct napi_callback_info__ {
  napi_value thisArg;
  std::vector<napi_value> args;
  void* data;
};

struct napi_ref__ {
  napi_value value;
  uint32_t count;
};

struct napi_handle_scope__ {};
struct napi_escapable_handle_scope__ {
  bool escaped = false;
};
struct napi_callback_scope__ {};
struct napi_async_context__ {};

struct napi_threadsafe_function__ {
  napi_env env;
  napi_value function;
  void* context;
  napi_threadsafe_function_call_js callJs;
  napi_finalize finalize;
  void* finalizeData;
  std::size_t threads;
  bool closing = false;
  bool referenced = true;
};

struct napi_env__ {
  std::deque<std::unique_ptr<napi_value__>> heap;
  napi_value undefinedValue = nullptr;
  napi_value nullValue = nullptr;
  napi_value trueValue = nullptr;
  napi_value falseValue = nullptr;
  napi_value global = nullptr;
  napi_value pending = nullptr;
  napi_extended_error_info lastError{};
  struct Finalizer {
    napi_finalize callback;
    void* data;
    void* hint;
  };
  std::vector<Finalizer> finalizers;

  napi_value make(napi_valuetype type) {
    heap.push_back(std::make_unique<napi_value__>());
    heap.back()->type = type;
    return heap.back().get();
  }
};

namespace {

napi_env__& TheEnv() {
  static napi_env__* env = [] {
    auto* e = new napi_env__;
    e->undefinedValue = e->make(napi_undefined);
    e->nullValue = e->make(napi_null);
    e->trueValue = e->make(napi_boolean);
    e->trueValue->boolean = true;
    e->falseValue = e->make(napi_boolean);
    e->global = e->make(napi_object);
    return e;
  }();
  return *env;
}

const char* const kStatusMessages[] = {
    nullptr,
    "Invalid argument",
    "An object was expected",
    "A string was expected",
    "A string or symbol was expected",
    "A function was expected",
    "A number was expected",
    "A boolean was expected",
    "An array was expected",
    "Unknown failure",
    "An exception is pending",
    "The async work item was cancelled",
    "napi_escape_handle already called on scope",
    "Invalid handle scope usage",
    "Invalid callback scope usage",
    "Thread-safe function queue is full",
    "Thread-safe function handle is closing",
};

napi_status Status(napi_env env, napi_status status) {
  env->lastError.error_code = status;
  env->lastError.error_message =
      static_cast<std::size_t>(status) < std::size(kStatusMessages) ? kStatusMessages[status] : "Unknown failure";
  return status;
}

bool IsObjectLike(napi_value value) {
  return value != nullptr && (value->type == napi_object || value->type == napi_function);
}

napi_value* FindProperty(napi_value object, const std::string& name) {
  for (auto& [key, value] : object->properties) {
    if (key == name) return &value;
  }
  return nullptr;
}

void SetProperty(napi_value object, const std::string& name, napi_value value) {
  if (napi_value* slot = FindProperty(object, name)) {
    *slot = value;
  } else {
    object->properties.emplace_back(name, value);
  }
}

// A property key as text: strings are the keys of this model.
bool KeyText(napi_value key, std::string& text) {
  if (key == nullptr || key->type != napi_string) return false;
  text = key->text;
  return true;
}

napi_value Invoke(napi_env env, napi_value function, napi_value thisArg, std::vector<napi_value> args) {
  napi_value result = nullptr;
  if (function->script) {
    result = function->script(args);
  } else if (function->callback != nullptr) {
    napi_callback_info__ info{thisArg, std::move(args), function->data};
    result = function->callback(env, &info);
  }
  return result != nullptr ? result : env->undefinedValue;
}

napi_status MakeError(napi_env env, const char* kind, napi_value code, napi_value message, napi_value* result) {
  if (message == nullptr || message->type != napi_string || result == nullptr) return Status(env, napi_string_expected);
  napi_value error = env->make(napi_object);
  error->errorKind = kind;
  SetProperty(error, "message", message);
  if (code != nullptr) SetProperty(error, "code", code);
  *result = error;
  return Status(env, napi_ok);
}

napi_status ThrowNew(napi_env env, const char* kind, const char* code, const char* message) {
  napi_value error = env->make(napi_object);
  error->errorKind = kind;
  napi_value text = env->make(napi_string);
  text->text = message != nullptr ? message : "";
  SetProperty(error, "message", text);
  if (code != nullptr) {
    napi_value codeText = env->make(napi_string);
    codeText->text = code;
    SetProperty(error, "code", codeText);
  }
  env->pending = error;
  return Status(env, napi_ok);
}

// The main loop's queue of thread-safe function calls; an item without data and with finish set
// ends its function once the calls queued before it have run.
struct LoopItem {
  napi_threadsafe_function function;
  void* data;
  bool finish;
};

struct Loop {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<LoopItem> queue;
  std::vector<napi_threadsafe_function> live;
  std::vector<napihost::Thrown> uncaught;
};

Loop& TheLoop() {
  static Loop* loop = new Loop;
  return *loop;
}

constexpr auto kLoopBound = std::chrono::seconds(20);

napihost::Thrown TakePending(napi_env env) {
  napihost::Thrown thrown;
  if (env->pending == nullptr) return thrown;
  napi_value error = env->pending;
  env->pending = nullptr;
  thrown.thrown = true;
  thrown.kind = error->errorKind;
  if (IsObjectLike(error)) {
    if (napi_value* message = FindProperty(error, "message"); message != nullptr && (*message)->type == napi_string)
      thrown.message = (*message)->text;
  } else if (error->type == napi_string) {
    thrown.message = error->text;
  }
  return thrown;
}

void RunItem(napi_env env, const LoopItem& item) {
  napi_threadsafe_function function = item.function;
  if (item.finish) {
    // Calls still queued for it (after an abort) are handed back without an environment.
    std::vector<void*> dropped;
    {
      std::lock_guard lock(TheLoop().mutex);
      auto& queue = TheLoop().queue;
      for (auto it = queue.begin(); it != queue.end();) {
        if (it->function == function && !it->finish) {
          dropped.push_back(it->data);
          it = queue.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (function->callJs != nullptr) {
      for (void* data : dropped) function->callJs(nullptr, nullptr, function->context, data);
    }
    if (function->finalize != nullptr) function->finalize(env, function->finalizeData, function->context);
    {
      std::lock_guard lock(TheLoop().mutex);
      auto& live = TheLoop().live;
      std::erase(live, function);
    }
    delete function;
    return;
  }
  if (function->callJs != nullptr) {
    function->callJs(env, function->function, function->context, item.data);
  } else if (function->function != nullptr) {
    Invoke(env, function->function, env->undefinedValue, {});
  }
  if (env->pending != nullptr) {
    napihost::Thrown thrown = TakePending(env);
    std::lock_guard lock(TheLoop().mutex);
    TheLoop().uncaught.push_back(thrown);
  }
}

bool Referenced() {
  for (napi_threadsafe_function function : TheLoop().live) {
    if (function->referenced) return true;
  }
  return false;
}

// Runs items until stop() holds (checked with the loop's lock held when locked is set).
bool Run(const std::function<bool()>& stop, bool locked) {
  napi_env env = &TheEnv();
  const auto deadline = std::chrono::steady_clock::now() + kLoopBound;
  for (;;) {
    if (!locked && stop()) return true;
    LoopItem item{};
    {
      std::unique_lock lock(TheLoop().mutex);
      if (locked && stop() && TheLoop().queue.empty()) return true;
      if (!TheLoop().wake.wait_until(lock, deadline, [] { return !TheLoop().queue.empty(); })) {
        return locked ? stop() : false;
      }
      item = TheLoop().queue.front();
      TheLoop().queue.pop_front();
    }
    RunItem(env, item);
  }
}

}  // namespace

namespace napihost {

napi_env Env() { return &TheEnv(); }
napi_value Undefined() { return TheEnv().undefinedValue; }

napi_value String(const std::string& text) {
  napi_value value = TheEnv().make(napi_string);
  value->text = text;
  return value;
}

napi_value Number(double number) {
  napi_value value = TheEnv().make(napi_number);
  value->number = number;
  return value;
}

napi_value Function(ScriptFunction function) {
  napi_value value = TheEnv().make(napi_function);
  value->script = std::move(function);
  return value;
}

napi_value NewObject() { return TheEnv().make(napi_object); }
napi_valuetype TypeOf(napi_value value) { return value->type; }
std::string Text(napi_value value) { return value->type == napi_string ? value->text : std::string(); }
double NumberOf(napi_value value) { return value->type == napi_number ? value->number : 0; }
bool BooleanOf(napi_value value) { return value->type == napi_boolean && value->boolean; }

napi_value Get(napi_value object, const std::string& name) {
  if (!IsObjectLike(object)) return Undefined();
  napi_value* slot = FindProperty(object, name);
  return slot != nullptr ? *slot : Undefined();
}


std::vector<std::string> PropertyNames(napi_value object) {
  std::vector<std::string> names;
  if (IsObjectLike(object)) {
    for (const auto& [name, value] : object->properties) names.push_back(name);
  }
  return names;
}

napi_value Call(napi_value function, const std::vector<napi_value>& args, Thrown* thrown) {
  napi_env env = &TheEnv();
  if (function->type != napi_function) {
    if (thrown != nullptr) *thrown = Thrown{true, "TypeError", "not a function"};
    return Undefined();
  }
  napi_value result = Invoke(env, function, env->undefinedValue, args);
  Thrown taken = TakePending(env);
  if (thrown != nullptr) *thrown = taken;
  return taken.thrown ? Undefined() : result;
}

bool RunUntil(const std::function<bool()>& done) { return Run(done, false); }

bool RunToIdle() {
  return Run([] { return !Referenced(); }, true);
}

std::size_t LiveThreadSafeFunctions() {
  std::lock_guard lock(TheLoop().mutex);
  return TheLoop().live.size();
}

std::vector<Thrown> TakeUncaught() {
  std::lock_guard lock(TheLoop().mutex);
  return std::exchange(TheLoop().uncaught, {});
}

void Teardown() {
  napi_env env = &TheEnv();
  for (auto& finalizer : std::exchange(env->finalizers, {})) finalizer.callback(env, finalizer.data, finalizer.hint);
}

}  // namespace napihost

// The Node-API functions. scripts/cross-windows exports those the add-on imports by a .def file;
// beside them stand a few close companions (other number, property and error forms, the opening of
// a callback scope) so that a small change of the add-on does not first break this host.

napi_status NAPI_CDECL napi_get_last_error_info(node_api_basic_env env, const napi_extended_error_info** result) {
  if (result == nullptr) return Status(env, napi_invalid_arg);
  *result = &env->lastError;
  return napi_ok;  // leaves the last error as it was
}

napi_status NAPI_CDECL napi_get_undefined(napi_env env, napi_value* result) {
  *result = env->undefinedValue;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_null(napi_env env, napi_value* result) {
  *result = env->nullValue;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_global(napi_env env, napi_value* result) {
  *result = env->global;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_boolean(napi_env env, bool value, napi_value* result) {
  *result = value ? env->trueValue : env->falseValue;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_create_object(napi_env env, napi_value* result) {
  *result = env->make(napi_object);
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_create_double(napi_env env, double value, napi_value* result) {
  *result = env->make(napi_number);
  (*result)->number = value;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_create_int32(napi_env env, int32_t value, napi_value* result) {
  return napi_create_double(env, value, result);
}

napi_status NAPI_CDECL napi_create_uint32(napi_env env, uint32_t value, napi_value* result) {
  return napi_create_double(env, value, result);
}

napi_status NAPI_CDECL napi_create_int64(napi_env env, int64_t value, napi_value* result) {
  return napi_create_double(env, static_cast<double>(value), result);
}

napi_status NAPI_CDECL napi_create_string_utf8(napi_env env, const char* str, size_t length, napi_value* result) {
  if (result == nullptr || (str == nullptr && length != 0)) return Status(env, napi_invalid_arg);
  *result = env->make(napi_string);
  if (str != nullptr) (*result)->text = length == NAPI_AUTO_LENGTH ? std::string(str) : std::string(str, length);
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_typeof(napi_env env, napi_value value, napi_valuetype* result) {
  if (value == nullptr || result == nullptr) return Status(env, napi_invalid_arg);
  *result = value->type;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_value_double(napi_env env, napi_value value, double* result) {
  if (value == nullptr || value->type != napi_number) return Status(env, napi_number_expected);
  *result = value->number;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_value_int64(napi_env env, napi_value value, int64_t* result) {
  if (value == nullptr || value->type != napi_number) return Status(env, napi_number_expected);
  const double number = value->number;
  // As the engine does: non-finite numbers are 0, the rest saturate at the 64-bit bounds.
  if (!std::isfinite(number)) {
    *result = 0;
  } else if (number >= 9223372036854775807.0) {
    *result = INT64_MAX;
  } else if (number <= -9223372036854775808.0) {
    *result = INT64_MIN;
  } else {
    *result = static_cast<int64_t>(number);
  }
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_value_int32(napi_env env, napi_value value, int32_t* result) {
  int64_t wide = 0;
  if (napi_status status = napi_get_value_int64(env, value, &wide); status != napi_ok) return status;
  *result = static_cast<int32_t>(static_cast<uint32_t>(wide));
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_value_uint32(napi_env env, napi_value value, uint32_t* result) {
  int64_t wide = 0;
  if (napi_status status = napi_get_value_int64(env, value, &wide); status != napi_ok) return status;
  *result = static_cast<uint32_t>(wide);
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_value_bool(napi_env env, napi_value value, bool* result) {
  if (value == nullptr || value->type != napi_boolean) return Status(env, napi_boolean_expected);
  *result = value->boolean;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_value_string_utf8(napi_env env, napi_value value, char* buf, size_t bufsize,
                                                  size_t* result) {
  if (value == nullptr || value->type != napi_string) return Status(env, napi_string_expected);
  if (buf == nullptr) {
    if (result == nullptr) return Status(env, napi_invalid_arg);
    *result = value->text.size();
    return Status(env, napi_ok);
  }
  std::size_t copied = 0;
  if (bufsize > 0) {
    copied = std::min(value->text.size(), bufsize - 1);
    std::memcpy(buf, value->text.data(), copied);
    buf[copied] = '\0';
  }
  if (result != nullptr) *result = copied;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_set_named_property(napi_env env, napi_value object, const char* utf8name,
                                               napi_value value) {
  if (!IsObjectLike(object)) return Status(env, napi_object_expected);
  if (utf8name == nullptr || value == nullptr) return Status(env, napi_invalid_arg);
  SetProperty(object, utf8name, value);
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_named_property(napi_env env, napi_value object, const char* utf8name,
                                               napi_value* result) {
  if (!IsObjectLike(object)) return Status(env, napi_object_expected);
  if (utf8name == nullptr || result == nullptr) return Status(env, napi_invalid_arg);
  napi_value* slot = FindProperty(object, utf8name);
  *result = slot != nullptr ? *slot : env->undefinedValue;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_has_named_property(napi_env env, napi_value object, const char* utf8name,
                                               bool* result) {
  if (!IsObjectLike(object)) return Status(env, napi_object_expected);
  if (utf8name == nullptr || result == nullptr) return Status(env, napi_invalid_arg);
  *result = FindProperty(object, utf8name) != nullptr;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_set_property(napi_env env, napi_value object, napi_value key, napi_value value) {
  std::string name;
  if (!IsObjectLike(object)) return Status(env, napi_object_expected);
  if (!KeyText(key, name) || value == nullptr) return Status(env, napi_name_expected);
  SetProperty(object, name, value);
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_property(napi_env env, napi_value object, napi_value key, napi_value* result) {
  std::string name;
  if (!IsObjectLike(object)) return Status(env, napi_object_expected);
  if (!KeyText(key, name) || result == nullptr) return Status(env, napi_name_expected);
  napi_value* slot = FindProperty(object, name);
  *result = slot != nullptr ? *slot : env->undefinedValue;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_has_property(napi_env env, napi_value object, napi_value key, bool* result) {
  std::string name;
  if (!IsObjectLike(object)) return Status(env, napi_object_expected);
  if (!KeyText(key, name) || result == nullptr) return Status(env, napi_name_expected);
  *result = FindProperty(object, name) != nullptr;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_create_function(napi_env env, const char* utf8name, size_t length, napi_callback cb,
                                            void* data, napi_value* result) {
  if (cb == nullptr || result == nullptr) return Status(env, napi_invalid_arg);
  napi_value function = env->make(napi_function);
  function->callback = cb;
  function->data = data;
  napi_value name = env->make(napi_string);
  if (utf8name != nullptr) name->text = length == NAPI_AUTO_LENGTH ? std::string(utf8name) : std::string(utf8name, length);
  SetProperty(function, "name", name);
  *result = function;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_define_properties(napi_env env, napi_value object, size_t property_count,
                                              const napi_property_descriptor* properties) {
  if (!IsObjectLike(object)) return Status(env, napi_object_expected);
  if (property_count > 0 && properties == nullptr) return Status(env, napi_invalid_arg);
  for (std::size_t i = 0; i < property_count; ++i) {
    const napi_property_descriptor& property = properties[i];
    std::string name;
    if (property.utf8name != nullptr) {
      name = property.utf8name;
    } else if (!KeyText(property.name, name)) {
      return Status(env, napi_name_expected);
    }
    napi_value value = property.value;
    if (property.method != nullptr) {
      if (napi_status status = napi_create_function(env, name.c_str(), NAPI_AUTO_LENGTH, property.method,
                                                    property.data, &value);
          status != napi_ok)
        return status;
    } else if (property.getter != nullptr || property.setter != nullptr) {
      return Status(env, napi_generic_failure);  // accessors are not part of this model
    }
    SetProperty(object, name, value != nullptr ? value : env->undefinedValue);
  }
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_cb_info(napi_env env, napi_callback_info cbinfo, size_t* argc, napi_value* argv,
                                        napi_value* this_arg, void** data) {
  if (cbinfo == nullptr) return Status(env, napi_invalid_arg);
  if (argc != nullptr) {
    if (argv != nullptr) {
      for (std::size_t i = 0; i < *argc; ++i) argv[i] = i < cbinfo->args.size() ? cbinfo->args[i] : env->undefinedValue;
    }
    *argc = cbinfo->args.size();
  }
  if (this_arg != nullptr) *this_arg = cbinfo->thisArg;
  if (data != nullptr) *data = cbinfo->data;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_call_function(napi_env env, napi_value recv, napi_value func, size_t argc,
                                          const napi_value* argv, napi_value* result) {
  if (env->pending != nullptr) return Status(env, napi_pending_exception);
  if (func == nullptr || func->type != napi_function) return Status(env, napi_function_expected);
  if (argc > 0 && argv == nullptr) return Status(env, napi_invalid_arg);
  napi_value value = Invoke(env, func, recv != nullptr ? recv : env->undefinedValue,
                            std::vector<napi_value>(argv, argv + argc));
  if (env->pending != nullptr) return Status(env, napi_pending_exception);
  if (result != nullptr) *result = value;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_create_error(napi_env env, napi_value code, napi_value msg, napi_value* result) {
  return MakeError(env, "Error", code, msg, result);
}

napi_status NAPI_CDECL napi_create_type_error(napi_env env, napi_value code, napi_value msg, napi_value* result) {
  return MakeError(env, "TypeError", code, msg, result);
}

napi_status NAPI_CDECL napi_create_range_error(napi_env env, napi_value code, napi_value msg, napi_value* result) {
  return MakeError(env, "RangeError", code, msg, result);
}

napi_status NAPI_CDECL napi_throw(napi_env env, napi_value error) {
  if (error == nullptr) return Status(env, napi_invalid_arg);
  env->pending = error;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_throw_error(napi_env env, const char* code, const char* msg) {
  return ThrowNew(env, "Error", code, msg);
}

napi_status NAPI_CDECL napi_throw_type_error(napi_env env, const char* code, const char* msg) {
  return ThrowNew(env, "TypeError", code, msg);
}

napi_status NAPI_CDECL napi_throw_range_error(napi_env env, const char* code, const char* msg) {
  return ThrowNew(env, "RangeError", code, msg);
}

napi_status NAPI_CDECL napi_is_error(napi_env env, napi_value value, bool* result) {
  if (value == nullptr || result == nullptr) return Status(env, napi_invalid_arg);
  *result = !value->errorKind.empty();
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_is_exception_pending(napi_env env, bool* result) {
  if (result == nullptr) return Status(env, napi_invalid_arg);
  *result = env->pending != nullptr;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_and_clear_last_exception(napi_env env, napi_value* result) {
  if (result == nullptr) return Status(env, napi_invalid_arg);
  *result = env->pending != nullptr ? env->pending : env->undefinedValue;
  env->pending = nullptr;
  return Status(env, napi_ok);
}

void NAPI_CDECL napi_fatal_error(const char* location, size_t location_len, const char* message, size_t message_len) {
  std::string where = location == nullptr ? "" : location_len == NAPI_AUTO_LENGTH ? location : std::string(location, location_len);
  std::string what = message == nullptr ? "" : message_len == NAPI_AUTO_LENGTH ? message : std::string(message, message_len);
  std::fprintf(stderr, "FATAL ERROR: %s %s\n", where.c_str(), what.c_str());
  std::fflush(nullptr);
  std::abort();
}

napi_status NAPI_CDECL napi_open_handle_scope(napi_env env, napi_handle_scope* result) {
  static napi_handle_scope__ scope;
  *result = &scope;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_close_handle_scope(napi_env env, napi_handle_scope scope) {
  return Status(env, scope != nullptr ? napi_ok : napi_invalid_arg);
}

napi_status NAPI_CDECL napi_open_escapable_handle_scope(napi_env env, napi_escapable_handle_scope* result) {
  *result = new napi_escapable_handle_scope__;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_close_escapable_handle_scope(napi_env env, napi_escapable_handle_scope scope) {
  if (scope == nullptr) return Status(env, napi_invalid_arg);
  delete scope;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_escape_handle(napi_env env, napi_escapable_handle_scope scope, napi_value escapee,
                                          napi_value* result) {
  if (scope == nullptr || escapee == nullptr || result == nullptr) return Status(env, napi_invalid_arg);
  if (scope->escaped) return Status(env, napi_escape_called_twice);
  scope->escaped = true;
  *result = escapee;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_create_reference(napi_env env, napi_value value, uint32_t initial_refcount,
                                             napi_ref* result) {
  if (value == nullptr || result == nullptr) return Status(env, napi_invalid_arg);
  if (!IsObjectLike(value)) return Status(env, napi_invalid_arg);  // as for the engine's primitives
  *result = new napi_ref__{value, initial_refcount};
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_delete_reference(napi_env env, napi_ref ref) {
  if (ref == nullptr) return Status(env, napi_invalid_arg);
  delete ref;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_reference_ref(napi_env env, napi_ref ref, uint32_t* result) {
  if (ref == nullptr) return Status(env, napi_invalid_arg);
  ++ref->count;
  if (result != nullptr) *result = ref->count;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_reference_unref(napi_env env, napi_ref ref, uint32_t* result) {
  if (ref == nullptr || ref->count == 0) return Status(env, napi_generic_failure);
  --ref->count;
  if (result != nullptr) *result = ref->count;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_reference_value(napi_env env, napi_ref ref, napi_value* result) {
  if (ref == nullptr || result == nullptr) return Status(env, napi_invalid_arg);
  *result = ref->value;  // nothing is collected: weak references stay valid
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_add_finalizer(napi_env env, napi_value js_object, void* finalize_data,
                                          node_api_basic_finalize finalize_cb, void* finalize_hint, napi_ref* result) {
  if (!IsObjectLike(js_object) || finalize_cb == nullptr) return Status(env, napi_invalid_arg);
  env->finalizers.push_back({finalize_cb, finalize_data, finalize_hint});
  if (result != nullptr) *result = new napi_ref__{js_object, 0};
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_async_init(napi_env env, napi_value, napi_value, napi_async_context* result) {
  if (result == nullptr) return Status(env, napi_invalid_arg);
  *result = new napi_async_context__;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_async_destroy(napi_env env, napi_async_context async_context) {
  if (async_context == nullptr) return Status(env, napi_invalid_arg);
  delete async_context;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_open_callback_scope(napi_env env, napi_value, napi_async_context,
                                                napi_callback_scope* result) {
  static napi_callback_scope__ scope;
  if (result == nullptr) return Status(env, napi_invalid_arg);
  *result = &scope;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_close_callback_scope(napi_env env, napi_callback_scope scope) {
  return Status(env, scope != nullptr ? napi_ok : napi_invalid_arg);
}

napi_status NAPI_CDECL napi_make_callback(napi_env env, napi_async_context, napi_value recv, napi_value func,
                                          size_t argc, const napi_value* argv, napi_value* result) {
  return napi_call_function(env, recv, func, argc, argv, result);
}

napi_status NAPI_CDECL napi_create_threadsafe_function(napi_env env, napi_value func, napi_value async_resource,
                                                       napi_value async_resource_name, size_t max_queue_size,
                                                       size_t initial_thread_count, void* thread_finalize_data,
                                                       napi_finalize thread_finalize_cb, void* context,
                                                       napi_threadsafe_function_call_js call_js_cb,
                                                       napi_threadsafe_function* result) {
  (void)async_resource;
  if (result == nullptr || initial_thread_count == 0 || async_resource_name == nullptr ||
      async_resource_name->type != napi_string)
    return Status(env, napi_invalid_arg);
  if (func == nullptr ? call_js_cb == nullptr : func->type != napi_function) return Status(env, napi_invalid_arg);
  if (max_queue_size != 0) return Status(env, napi_generic_failure);  // only unlimited queues here
  auto* function = new napi_threadsafe_function__{env, func, context, call_js_cb, thread_finalize_cb,
                                                  thread_finalize_data, initial_thread_count};
  {
    std::lock_guard lock(TheLoop().mutex);
    TheLoop().live.push_back(function);
  }
  *result = function;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_get_threadsafe_function_context(napi_threadsafe_function func, void** result) {
  if (func == nullptr || result == nullptr) return napi_invalid_arg;
  *result = func->context;
  return napi_ok;
}

napi_status NAPI_CDECL napi_call_threadsafe_function(napi_threadsafe_function func, void* data,
                                                     napi_threadsafe_function_call_mode) {
  if (func == nullptr) return napi_invalid_arg;
  std::lock_guard lock(TheLoop().mutex);
  if (func->closing || func->threads == 0) return napi_closing;
  TheLoop().queue.push_back({func, data, false});
  TheLoop().wake.notify_all();
  return napi_ok;
}

napi_status NAPI_CDECL napi_acquire_threadsafe_function(napi_threadsafe_function func) {
  if (func == nullptr) return napi_invalid_arg;
  std::lock_guard lock(TheLoop().mutex);
  if (func->closing || func->threads == 0) return napi_closing;
  ++func->threads;
  return napi_ok;
}

napi_status NAPI_CDECL napi_release_threadsafe_function(napi_threadsafe_function func,
                                                        napi_threadsafe_function_release_mode mode) {
  if (func == nullptr) return napi_invalid_arg;
  std::lock_guard lock(TheLoop().mutex);
  if (func->threads == 0 || func->closing) return napi_invalid_arg;
  --func->threads;
  if (func->threads == 0 || mode == napi_tsfn_abort) {
    func->closing = true;
    TheLoop().queue.push_back({func, nullptr, true});
    TheLoop().wake.notify_all();
  }
  return napi_ok;
}

napi_status NAPI_CDECL napi_ref_threadsafe_function(node_api_basic_env env, napi_threadsafe_function func) {
  if (func == nullptr) return Status(env, napi_invalid_arg);
  std::lock_guard lock(TheLoop().mutex);
  func->referenced = true;
  return Status(env, napi_ok);
}

napi_status NAPI_CDECL napi_unref_threadsafe_function(node_api_basic_env env, napi_threadsafe_function func) {
  if (func == nullptr) return Status(env, napi_invalid_arg);
  std::lock_guard lock(TheLoop().mutex);
  func->referenced = false;
  return Status(env, napi_ok);
}
