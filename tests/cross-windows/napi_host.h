// A small Node-API host for Windows: the functions an add-on imports from node.exe, over a tiny value
// model (undefined, null, booleans, numbers, strings, plain objects, functions, errors) and a main
// loop that runs the calls of thread-safe functions. scripts/cross-windows links it into a node.exe
// that exports exactly the functions the add-on imports, and drives the add-on from C++ as a script
// would. Values live until the host ends; there is no garbage collection.
#pragma once

// The functions are exported by the .def file the script writes, not by their declarations.
#define NAPI_VERSION 8
#define NAPI_EXTERN
#include <node_api.h>

#include <functional>
#include <string>
#include <vector>

namespace napihost {

// A script function of the host: it receives the arguments and answers a value (null: undefined).
using ScriptFunction = std::function<napi_value(const std::vector<napi_value>& args)>;

napi_env Env();

napi_value Undefined();
napi_value String(const std::string& text);
napi_value Number(double number);
napi_value Function(ScriptFunction function);
napi_value NewObject();

napi_valuetype TypeOf(napi_value value);
// The text of a string, else empty.
std::string Text(napi_value value);
double NumberOf(napi_value value);
bool BooleanOf(napi_value value);
// A property of an object or function; undefined when there is none.
napi_value Get(napi_value object, const std::string& name);
// The names of an object's properties, in the order they were set.
std::vector<std::string> PropertyNames(napi_value object);

struct Thrown {
  bool thrown = false;
  std::string kind;  // "Error", "TypeError" or "RangeError"
  std::string message;
};

// Calls a function as a script would; an exception it leaves pending is taken and returned in
// thrown.
napi_value Call(napi_value function, const std::vector<napi_value>& args, Thrown* thrown = nullptr);

// Runs queued calls of thread-safe functions on this (the main) thread until done() holds or a
// bound of some seconds passes; whether done() held.
bool RunUntil(const std::function<bool()>& done);
// Runs the loop until no thread-safe function keeps it referenced (as node exits by itself); false
// when that did not happen within the bound.
bool RunToIdle();
// Thread-safe functions that are not yet finalised.
std::size_t LiveThreadSafeFunctions();
// Exceptions thrown by calls the loop ran, taken so the loop goes on (as uncaught ones would end
// node).
std::vector<Thrown> TakeUncaught();

// Runs the finalizers added by the add-on (as node does when its environment ends).
void Teardown();

}  // namespace napihost
