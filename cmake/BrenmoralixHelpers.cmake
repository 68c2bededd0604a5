# Shared build helpers. Every folder below a top-level area that holds a CMakeLists.txt is added by
# brx_add_subdirectories(), so a new facility, test folder or tool needs no edit of its parent.

function(brx_add_subdirectories)
  cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(child IN_LIST ARG_EXCEPT)
      continue()
    endif()
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

function(brx_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(BRX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Adds the sources of one facility folder to a library that its parent folder declared.
# Usage: brx_library_sources(<target> file...)
function(brx_library_sources target)
  set(files)
  foreach(f IN LISTS ARGN)
    list(APPEND files "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
  endforeach()
  target_sources(${target} PRIVATE ${files})
endfunction()

# A GoogleTest executable registered with CTest.
# Usage: brx_add_gtest(<name> SOURCES file... [LIBS lib...] [LABELS label...] [TIMEOUT seconds])
function(brx_add_gtest name)
  cmake_parse_arguments(ARG "NO_SANITIZE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  # NO_SANITIZE: tests whose findings would be the system's libraries' rather than ours (a real X
  # session with its keymap and GL drivers), or long real-time runs of code whose unit tests already
  # run instrumented, are left out of the sanitizer build. (A second label cannot say this: only the
  # first label of a list reaches the discovered tests.)
  if(ARG_NO_SANITIZE AND BRX_SANITIZE)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  brx_set_warnings(${name})
  # Tests may run an in-process simulated Mac.
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} BrenmoralixSimMac GTest::gtest GTest::gmock brx_test_support)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "BRX_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()

# A Google Benchmark executable (not run by CTest).
function(brx_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  brx_set_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} brx_bench_main)
endfunction()
