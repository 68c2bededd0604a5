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
  # GCC takes every source that a unity file includes for a header, and so reads a test's fixture in
  # an anonymous namespace, or a source's own helper type held by one of its classes, as a header's
  # type used in many translation units.
  target_compile_options(${target} PRIVATE $<$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>:-Wno-subobject-linkage>)
  if(BRX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Adds the sources of one facility folder to a library that its parent folder declared. APART
# sources call a shared library that the service must not load (libcrypto, QtNetwork, QtDBus,
# libical): they stay out of the unity batches, so that a program which takes a batch from the
# archive for one of its files never takes them along.
# Usage: brx_library_sources(<target> file... [APART file...])
function(brx_library_sources target)
  cmake_parse_arguments(ARG "" "" "APART" ${ARGN})
  set(files)
  foreach(f IN LISTS ARG_UNPARSED_ARGUMENTS ARG_APART)
    list(APPEND files "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
  endforeach()
  target_sources(${target} PRIVATE ${files})
  foreach(f IN LISTS ARG_APART)
    set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/${f}" TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Precompiled headers. Parsing the Qt, GoogleTest and standard headers that nearly every source
# includes costs a fifth of a test file's compile time, so they are compiled once per build folder
# and reused: one precompiled set for our libraries and programs, one (the same and GoogleTest) for
# the test programs. Reuse needs the same compile options on both sides; -Winvalid-pch, which CMake
# adds, turns a mismatch into an error under BRX_WERROR instead of a silent slow build. The sets
# hold system headers only, so that an edit of ours never rebuilds them.
set(BRX_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <string> <utility> <vector>
  <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QJsonArray>
  <QJsonDocument> <QJsonObject> <QList> <QObject> <QPointer> <QRegularExpression> <QString>
  <QStringList> <QTimer> <QVariant> <QVariantMap>)
set(BRX_TEST_PCH_HEADERS ${BRX_PCH_HEADERS}
  <gmock/gmock.h> <gtest/gtest.h>
  <QDeadlineTimer> <QElapsedTimer> <QProcess> <QTemporaryDir> <QThread>)

# The test programs' own code is compiled with light optimisation in the optimised build: the code
# under test keeps the build's flags, and optimising the bodies that GoogleTest's macros expand to
# was a third of a test file's compile time.
function(brx_test_compile_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
endfunction()

# Makes the target that owns one precompiled set: an object library of one empty source, built with
# the options of the targets that reuse it (warnings, Qt's position-independent code, GoogleTest's
# definitions, with TESTS the test programs' options).
function(brx_add_pch_target name)
  cmake_parse_arguments(ARG "TESTS" "" "HEADERS;LIBS" ${ARGN})
  set(anchor "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  file(CONFIGURE OUTPUT "${anchor}" CONTENT "// Owns the precompiled headers that other targets reuse.\n")
  add_library(${name} OBJECT "${anchor}")
  set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  brx_set_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  if(ARG_TESTS)
    brx_test_compile_options(${name})
  endif()
endfunction()

# A target reuses the precompiled set of our libraries, or with TESTS the test programs' set and
# their compile options.
# Usage: brx_use_precompiled_headers(<target> [TESTS])
function(brx_use_precompiled_headers target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  if(ARG_TESTS)
    target_precompile_headers(${target} REUSE_FROM brx_test_pch)
    brx_test_compile_options(${target})
  else()
    target_precompile_headers(${target} REUSE_FROM brx_pch)
  endif()
endfunction()

# A GoogleTest executable registered with CTest.
# Usage: brx_add_gtest(<name> SOURCES file... [LIBS lib...] [LABELS label...] [TIMEOUT seconds] [WHOLE])
function(brx_add_gtest name)
  # WHOLE: the program is one CTest test rather than one per case, for programs whose cases share
  # something costly to start (a database server), which a process per case would start again each time.
  cmake_parse_arguments(ARG "NO_SANITIZE;WHOLE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  # NO_SANITIZE: long real-time runs of code whose unit tests already run instrumented, and programs
  # the sanitizers' runtime cannot run as they are (a set-user-ID copy), are left out of the
  # sanitizer build. (A second label cannot say this: only the first label of a list reaches the
  # discovered tests.)
  if(ARG_NO_SANITIZE AND BRX_SANITIZE)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  brx_set_warnings(${name})
  # Tests may run an in-process simulated Mac.
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} BrenmoralixSimMac GTest::gtest GTest::gmock brx_test_support)
  brx_use_precompiled_headers(${name} TESTS)
  # A test's classes for moc mostly live in its sources, which include their moc output, so the
  # target's moc file is mostly empty: loading the precompiled set would be all of its cost.
  set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp"
    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # A fresh build folder has no record of the tests' run times, so CTest would start them in
  # the order they are listed; the time-out stands in for the run time, so that the long program
  # tests start first and do not leave one of few cores working alone at the end.
  set(properties TIMEOUT ${ARG_TIMEOUT} COST ${ARG_TIMEOUT} ENVIRONMENT "BRX_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${properties})
  else()
    # The list of a program's tests is read when CTest starts it; on a loaded machine an
    # instrumented program can take far longer than CMake's default 5 s just to start.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
  endif()
endfunction()

# A Google Benchmark executable (not run by CTest).
function(brx_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  brx_set_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} brx_bench_main)
endfunction()
