// The test account library: a libtallylite.so of the tests' own (built into
// <build>/tests/emberframework_testlib, never into build/lib) with the three exports of the real one
// and an event object with its signals, so that the bridge can be driven without the account
// service. The bridge loads it as it loads the real library; a test reaches it through the extra
// exports below (dlopen of the same path with RTLD_NOLOAD hands out the bridge's copy).
//
// Its init answers false when the parameters hold "app": {"testAccount": "initFails"}, and writes
// "test account library init" through the log proxy it is given (module "tallylite").
#pragma once

#include <string>

namespace emberframeworkspace::testing {

// The folder that holds the test library, to be given as app.prebuildsPath.
inline std::string testAccountLibraryDir() { return std::string(QUILLO_TEST_BUILD_DIR) + "/tests/emberframework_testlib"; }

}  // namespace emberframeworkspace::testing

extern "C" {
// Emits the kernel's signal of that name on the calling thread; false without a kernel or for an
// unknown name.
using EmberTestAccountEmitFunc = bool (*)(const char* signalName);
// What the library saw, as JSON text (valid until the next call): {"initInterfaceCalls",
// "uninitInterfaceCalls", "initCalls", "uninitCalls": counts since the last reset, "logProxy":
// whether init got one, "params": the last init map, "kernel": whether a kernel exists}.
using EmberTestAccountStateFunc = const char* (*)();
using EmberTestAccountResetFunc = void (*)();
}

namespace emberframeworkspace::testing {
inline constexpr const char* kTestAccountEmitName = "emberTestAccountEmit";
inline constexpr const char* kTestAccountStateName = "emberTestAccountState";
inline constexpr const char* kTestAccountResetName = "emberTestAccountReset";
}  // namespace emberframeworkspace::testing
