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

# Adds that environment to tests registered in the calling directory.
function(halvex_sanitizer_test_environment)
  if(HALVEX_SANITIZER_TEST_ENVIRONMENT)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT ${HALVEX_SANITIZER_TEST_ENVIRONMENT})
  endif()
endfunction()
