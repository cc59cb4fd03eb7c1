#include "qvoframework/tsfn_context.h"

#include <set>
#include <utility>

namespace emberframeworkspace {

// The bookkeeping of one thread-safe function: made with it, freed by its finaliser (which runs on
// the script thread). pending counts the tasks queued and not yet run.
struct TsfnRecord {
  napi_threadsafe_function tsfn = nullptr;
  std::atomic<int> pending{0};
  bool unrefWanted = false;  // script thread only
};

namespace {

// The thread-safe functions not yet finalised. Script thread only.
std::set<TsfnRecord*>& liveTsfns() {
  static std::set<TsfnRecord*> s_live;
  return s_live;
}

void finaliseTsfn(napi_env, void* data, void*) {
  auto* record = static_cast<TsfnRecord*>(data);
  liveTsfns().erase(record);
  delete record;
}

// Runs on the script thread for each queued task, and with a null environment for tasks still
// queued when the function is torn down: those are only freed.
void callIntoScript(napi_env env, napi_value function, void* context, void* data) {
  std::unique_ptr<TsfnTask> task(static_cast<TsfnTask*>(data));
  auto* record = static_cast<TsfnRecord*>(context);
  if (env != nullptr && function != nullptr && task && *task) {
    (*task)(Napi::Env(env), Napi::Function(env, function));
  }
  if (record->pending.fetch_sub(1) == 1 && record->unrefWanted && env != nullptr) {
    napi_unref_threadsafe_function(env, record->tsfn);
  }
}

}  // namespace

bool TsfnContext::queue(TsfnTask task) const {
  auto* data = new TsfnTask(std::move(task));
  m_record->pending.fetch_add(1);
  if (napi_call_threadsafe_function(m_tsfn, data, napi_tsfn_blocking) == napi_ok) return true;
  m_record->pending.fetch_sub(1);
  delete data;
  return false;
}

void TsfnContext::release() const { napi_release_threadsafe_function(m_tsfn, napi_tsfn_release); }

ListenTsfnContext::~ListenTsfnContext() {
  if (tsfnContext) tsfnContext->release();
}

std::shared_ptr<TsfnContext> CreateTsfnContext(Napi::Env env, Napi::Function function) {
  napi_value name = nullptr;
  napi_status status = napi_create_string_utf8(env, "QVOTSFN", NAPI_AUTO_LENGTH, &name);
  if (status != napi_ok) {
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return nullptr;
  }
  auto* record = new TsfnRecord();
  napi_threadsafe_function tsfn = nullptr;
  status = napi_create_threadsafe_function(env, function, nullptr, name, 0, 1, record, finaliseTsfn, record,
                                           callIntoScript, &tsfn);
  if (status != napi_ok) {
    delete record;
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return nullptr;
  }
  record->tsfn = tsfn;
  liveTsfns().insert(record);
  return std::make_shared<TsfnContext>(tsfn, record);
}

void UnrefLiveTsfns(Napi::Env env) {
  for (TsfnRecord* record : liveTsfns()) {
    record->unrefWanted = true;
    if (record->pending.load() == 0) napi_unref_threadsafe_function(env, record->tsfn);
  }
}

}  // namespace emberframeworkspace
