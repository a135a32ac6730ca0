# Build-wide settings: compiler cache, warnings, sanitizers and symbol visibility.

option(HALVEX_BUILD_TESTS "Build the tests" ON)
set(HALVEX_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan + UBSan) or 'thread' (TSan)")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Libraries export only what their interface marks; everything else stays hidden.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# Disk: some eighty test programs each link the whole client with its debug information,
# which made a sanitized tree ~10 GB and a release tree ~4.5 GB. Debug sections are kept
# whole but compressed (gdb, addr2line and the sanitizers' symbolizers read them), and the
# relative relocations of position-independent programs (millions in a UBSan program)
# are packed.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_cxx_compiler_flag(-gz=zlib HALVEX_HAVE_COMPRESSED_DEBUG)
if(HALVEX_HAVE_COMPRESSED_DEBUG)
  add_compile_options(-gz=zlib)
  add_link_options(-gz=zlib)
endif()
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" HALVEX_HAVE_PACKED_RELOCS)
if(HALVEX_HAVE_PACKED_RELOCS)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()

if(HALVEX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(HALVEX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT HALVEX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALVEX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# What a test of a sanitized build needs in its environment, so that a plain `ctest` in
# the build tree runs it as scripts/test.sh does: the suppressions of tests/sanitizers
# (each says what it hides and why) and a stop at the first finding.
set(HALVEX_SANITIZER_TEST_ENVIRONMENT "")
if(HALVEX_SANITIZE STREQUAL "address")
  set(HALVEX_SANITIZER_TEST_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
elseif(HALVEX_SANITIZE STREQUAL "thread")
  set(HALVEX_SANITIZER_TEST_ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1")
endif()

# The factor of the tests' waits for order or completion (tests/WaitScale.h): a sanitized
# program runs several times slower. Its tests get it in front of the user's own
# HALVEX_TEST_TIMEOUT_SCALE (the larger counts), and their ctest time-outs grow with it.
if(HALVEX_SANITIZE STREQUAL "")
  set(halvex_default_scale 1)
else()
  set(halvex_default_scale 3)
endif()
set(HALVEX_TEST_TIMEOUT_SCALE ${halvex_default_scale} CACHE STRING
  "Factor of the tests' wait bounds and ctest time-outs in this tree (a whole number)")

# Adds that environment to tests registered in the calling directory (after their
# TIMEOUT is set).
function(halvex_sanitizer_test_environment)
  if(HALVEX_SANITIZER_TEST_ENVIRONMENT)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT ${HALVEX_SANITIZER_TEST_ENVIRONMENT})
  endif()
  if(HALVEX_TEST_TIMEOUT_SCALE GREATER 1)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "HALVEX_TEST_TIMEOUT_SCALE=string_prepend:${HALVEX_TEST_TIMEOUT_SCALE},")
    foreach(test ${ARGN})
      get_property(timeout TEST ${test} PROPERTY TIMEOUT)
      if(timeout)
        math(EXPR timeout "${timeout} * ${HALVEX_TEST_TIMEOUT_SCALE}")
        set_property(TEST ${test} PROPERTY TIMEOUT ${timeout})
      endif()
    endforeach()
  endif()
endfunction()
