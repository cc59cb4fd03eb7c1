# quillo_crypto: the OpenSSL libcrypto of the native libraries a host loads at run time (the account
# library, the device library). A host may export an OpenSSL of its own (node does, unversioned), and
# the dynamic loader binds a library's references to the host's exports first, even for a library
# opened with local symbols: a shared library that links this target therefore gets libcrypto's
# archive, whose symbols quillo_shared_library keeps hidden inside it (--exclude-libs), so it runs
# on the OpenSSL it was built against whoever hosts it. Programs and test binaries get the shared
# libcrypto. Included by each package that needs it; defined once.
if(TARGET quillo_crypto)
  return()
endif()
find_package(OpenSSL REQUIRED)
find_library(QUILLO_STATIC_CRYPTO NAMES libcrypto.a REQUIRED)
add_library(quillo_crypto INTERFACE)
target_link_libraries(quillo_crypto INTERFACE
  "$<IF:$<IN_LIST:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY;MODULE_LIBRARY>,${QUILLO_STATIC_CRYPTO};${CMAKE_DL_LIBS},OpenSSL::Crypto>")
target_include_directories(quillo_crypto INTERFACE ${OPENSSL_INCLUDE_DIR})
