#include "rer-over/pkg/libicu/libicu.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>

#include "base/shared_library.h"

// The build names the library; the fallback keeps a bare compile working.
#ifndef QUILLO_ICU_SONAME
#define QUILLO_ICU_SONAME "libicuuc.so.72"
#endif

namespace rer_over::pkg::libicu {
namespace {

const base::Result<base::SharedLibrary>& library() {
  static const auto lib = base::SharedLibrary::Open("Unicode text", {QUILLO_ICU_SONAME});
  return lib;
}

// real is the library's own function of the given name, or null when the library cannot be opened.
template <class Fn>
Fn real(const char* name) {
  const auto& lib = library();
  return lib ? lib->Function<Fn>(name) : nullptr;
}

// fail sets the error a call without the library answers, unless an earlier one is set.
void fail(UErrorCode* err) {
  if (err != nullptr && U_SUCCESS(*err)) *err = U_MISSING_RESOURCE_ERROR;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace

base::Error Open() { return library() ? base::Error{} : library().error(); }

std::string ToLower(std::string_view utf8) {
  if (!library()) return lowerASCII(utf8);
  // Each step asks for the length first, then fills a buffer of that length.
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8WithSub(nullptr, 0, &n, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err) && err != U_BUFFER_OVERFLOW_ERROR) return lowerASCII(utf8);
  std::u16string units(size_t(n), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(units.data()), n, &n, utf8.data(), static_cast<int32_t>(utf8.size()),
                       0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return lowerASCII(utf8);

  err = U_ZERO_ERROR;
  const int32_t m = u_strToLower(nullptr, 0, reinterpret_cast<const UChar*>(units.data()), n, "", &err);
  if (U_FAILURE(err) && err != U_BUFFER_OVERFLOW_ERROR) return lowerASCII(utf8);
  std::u16string lower(size_t(m), u'\0');
  err = U_ZERO_ERROR;
  u_strToLower(reinterpret_cast<UChar*>(lower.data()), m, reinterpret_cast<const UChar*>(units.data()), n, "", &err);
  if (U_FAILURE(err)) return lowerASCII(utf8);

  err = U_ZERO_ERROR;
  int32_t k = 0;
  u_strToUTF8WithSub(nullptr, 0, &k, reinterpret_cast<const UChar*>(lower.data()), m, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err) && err != U_BUFFER_OVERFLOW_ERROR) return lowerASCII(utf8);
  std::string out(size_t(k), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), k, &k, reinterpret_cast<const UChar*>(lower.data()), m, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return lowerASCII(utf8);
  return out;
}

}  // namespace rer_over::pkg::libicu

namespace licu = rer_over::pkg::libicu;

// The headers rename every function with ICU's version suffix (u_charType is u_charType_72): the
// library is asked for that name.
#define ICU_SYMBOL_NAME(name) ICU_SYMBOL_TEXT(name)
#define ICU_SYMBOL_TEXT(name) #name
#define ICU_REAL(name) static const auto fn = licu::real<decltype(&::name)>(ICU_SYMBOL_NAME(name))

extern "C" {

int8_t u_charType(UChar32 c) {
  ICU_REAL(u_charType);
  return fn ? fn(c) : int8_t(U_UNASSIGNED);
}

UChar32 u_foldCase(UChar32 c, uint32_t options) {
  ICU_REAL(u_foldCase);
  return fn ? fn(c, options) : c;
}

UBool u_hasBinaryProperty(UChar32 c, UProperty which) {
  ICU_REAL(u_hasBinaryProperty);
  return fn ? fn(c, which) : UBool(false);
}

UScriptCode uscript_getScript(UChar32 codepoint, UErrorCode* err) {
  ICU_REAL(uscript_getScript);
  if (fn) return fn(codepoint, err);
  licu::fail(err);
  return USCRIPT_INVALID_CODE;
}

UConverter* ucnv_open(const char* converterName, UErrorCode* err) {
  ICU_REAL(ucnv_open);
  if (fn) return fn(converterName, err);
  licu::fail(err);
  return nullptr;
}

void ucnv_close(UConverter* converter) {
  ICU_REAL(ucnv_close);
  if (fn) fn(converter);
}

void ucnv_setToUCallBack(UConverter* converter, UConverterToUCallback newAction, const void* newContext,
                         UConverterToUCallback* oldAction, const void** oldContext, UErrorCode* err) {
  ICU_REAL(ucnv_setToUCallBack);
  if (fn) return fn(converter, newAction, newContext, oldAction, oldContext, err);
  licu::fail(err);
}

void ucnv_toUnicode(UConverter* converter, UChar** target, const UChar* targetLimit, const char** source,
                    const char* sourceLimit, int32_t* offsets, UBool flush, UErrorCode* err) {
  ICU_REAL(ucnv_toUnicode);
  if (fn) return fn(converter, target, targetLimit, source, sourceLimit, offsets, flush, err);
  licu::fail(err);
}

// A callback handed to a converter: the library calls this, which calls its own.
void UCNV_TO_U_CALLBACK_STOP(const void* context, UConverterToUnicodeArgs* toUArgs, const char* codeUnits,
                             int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
  ICU_REAL(UCNV_TO_U_CALLBACK_STOP);
  if (fn) return fn(context, toUArgs, codeUnits, length, reason, err);
  licu::fail(err);
}

int32_t u_strToLower(UChar* dest, int32_t destCapacity, const UChar* src, int32_t srcLength, const char* locale,
                     UErrorCode* pErrorCode) {
  ICU_REAL(u_strToLower);
  if (fn) return fn(dest, destCapacity, src, srcLength, locale, pErrorCode);
  licu::fail(pErrorCode);
  return 0;
}

char* u_strToUTF8WithSub(char* dest, int32_t destCapacity, int32_t* pDestLength, const UChar* src,
                         int32_t srcLength, UChar32 subchar, int32_t* pNumSubstitutions, UErrorCode* pErrorCode) {
  ICU_REAL(u_strToUTF8WithSub);
  if (fn) return fn(dest, destCapacity, pDestLength, src, srcLength, subchar, pNumSubstitutions, pErrorCode);
  licu::fail(pErrorCode);
  return nullptr;
}

UChar* u_strFromUTF8WithSub(UChar* dest, int32_t destCapacity, int32_t* pDestLength, const char* src,
                            int32_t srcLength, UChar32 subchar, int32_t* pNumSubstitutions, UErrorCode* pErrorCode) {
  ICU_REAL(u_strFromUTF8WithSub);
  if (fn) return fn(dest, destCapacity, pDestLength, src, srcLength, subchar, pNumSubstitutions, pErrorCode);
  licu::fail(pErrorCode);
  return nullptr;
}

}  // extern "C"
