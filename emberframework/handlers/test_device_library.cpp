// A device library of the handler tests' own, with the four exports the device access service
// reaches: its header answer is "header:" followed by the request text it was handed, so that a
// test reads back exactly what crossed the border; it counts the texts it handed out and got back.
#include <cstring>
#include <string>

namespace {

int s_outstanding = 0;

char* copyText(const std::string& text) {
  char* out = new char[text.size() + 1];
  std::memcpy(out, text.c_str(), text.size() + 1);
  ++s_outstanding;
  return out;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) char* getDeviceInfo() { return copyText(R"({"system":"test"})"); }

__attribute__((visibility("default"))) char* getDeviceNetworkStatus() { return copyText("online"); }

__attribute__((visibility("default"))) char* getDeviceHeader(const char* request) {
  return copyText(std::string("header:") + (request != nullptr ? request : "(null)"));
}

__attribute__((visibility("default"))) void deletePtr(char* text) {
  --s_outstanding;
  delete[] text;
}

// Not one of the library's exports: what the tests read to see that every text went back.
__attribute__((visibility("default"))) int testDeviceOutstandingTexts() { return s_outstanding; }
}
