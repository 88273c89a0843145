# Sanitizer and fuzzing builds: KORVANTA_SANITIZE=address (ASan with UBSan) or
# thread (TSan); KORVANTA_FUZZ=ON instruments the library for libFuzzer (clang).
# Included before any target is defined, so every target gets the flags.
# The run-time options and suppression files come from the environment that
# scripts/sanitize.sh sets (korvanta's export rule hides the sanitizers'
# default-option hooks, so they cannot be compiled in).
set(KORVANTA_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (with undefined) or thread")
set_property(CACHE KORVANTA_SANITIZE PROPERTY STRINGS "" address thread)
option(KORVANTA_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(KORVANTA_SANITIZE STREQUAL "address")
  # UBSan findings abort, so a test that trips one fails instead of printing.
  set(KORVANTA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(KORVANTA_SANITIZE STREQUAL "thread")
  set(KORVANTA_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KORVANTA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KORVANTA_SANITIZE must be empty, address or thread, not ${KORVANTA_SANITIZE}")
endif()

if(KORVANTA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORVANTA_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16")
  endif()
  if(NOT KORVANTA_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KORVANTA_FUZZ brings its own sanitizers; leave KORVANTA_SANITIZE empty")
  endif()
  # The library gets coverage hooks; only the fuzz targets link libFuzzer's main.
  set(KORVANTA_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined
      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()

if(KORVANTA_SANITIZER_FLAGS)
  add_compile_options(${KORVANTA_SANITIZER_FLAGS})
  # gcc says __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, clang before 17 does
  # not: the code asks these names, whatever the compiler.
  if(KORVANTA_SANITIZE STREQUAL "address" OR KORVANTA_FUZZ)
    add_compile_definitions(KORVANTA_SANITIZE_ADDRESS)
  elseif(KORVANTA_SANITIZE STREQUAL "thread")
    add_compile_definitions(KORVANTA_SANITIZE_THREAD)
  endif()
  if(KORVANTA_FUZZ)
    add_link_options(-fsanitize=address,undefined)
  else()
    add_link_options(${KORVANTA_SANITIZER_FLAGS})
  endif()
endif()
