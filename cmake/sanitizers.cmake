# Sanitizer and fuzzing builds.
#
#   -DLARKSPIRE_SANITIZE=address   AddressSanitizer with UndefinedBehaviorSanitizer
#   -DLARKSPIRE_SANITIZE=thread    ThreadSanitizer
#   -DLARKSPIRE_FUZZ=ON            libFuzzer targets in fuzz/ (clang only; the
#                                  core is built with coverage for the fuzzer)
#
# The flags reach every target, the core library and the tests alike.

set(LARKSPIRE_SANITIZE "" CACHE STRING "Sanitizers to build with: address or thread")
set_property(CACHE LARKSPIRE_SANITIZE PROPERTY STRINGS "" address thread)
option(LARKSPIRE_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

set(larkspire_sanitize_flags)
if(LARKSPIRE_SANITIZE STREQUAL "address")
  # Undefined behaviour stops the program like a memory error does.
  set(larkspire_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(LARKSPIRE_SANITIZE STREQUAL "thread")
  set(larkspire_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT LARKSPIRE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "LARKSPIRE_SANITIZE must be empty, address or thread, not ${LARKSPIRE_SANITIZE}")
endif()

if(LARKSPIRE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LARKSPIRE_FUZZ needs clang (CXX=clang++)")
  endif()
  if(NOT LARKSPIRE_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "LARKSPIRE_FUZZ goes with LARKSPIRE_SANITIZE=address")
  endif()
  # Coverage for the fuzzer everywhere; only the fuzz targets link its main.
  list(APPEND larkspire_sanitize_flags -fsanitize=fuzzer-no-link)
endif()

if(larkspire_sanitize_flags)
  add_compile_options(${larkspire_sanitize_flags})
  add_link_options(${larkspire_sanitize_flags})
endif()
