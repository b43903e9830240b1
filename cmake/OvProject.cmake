# Shared build conventions: compile options for our own targets, libraries and tests.

if(OV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# No run-time type information: no code asks a type at run time (the compiler refuses
# dynamic_cast and typeid without it), and every polymorphic class's type information is a table
# of pointers that the loader relocates, and so copies page by page, at every start of a program.
# The sanitizer build keeps it for UBSan's check of dynamic types.
if(NOT OV_SANITIZE)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)
endif()

# Coverage hooks for libFuzzer everywhere; only a fuzzer program links libFuzzer's own main.
if(OV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# mold links the test programs, each carrying the libraries' debug information, in a fraction
# of ld's time; ./run setup installs it, and a machine without it links with the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=mold OV_HAVE_MOLD)
# mold 1.10 may start the read-only-after-relocation range at a thread-local section it placed at
# the end of the page before the writable data, a page it never maps: the loader's mprotect of
# that range then fails, and the program does not start ("cannot apply additional memory
# protection after relocation"). Which programs it hits depends only on their sizes. Each segment
# on pages of its own keeps the range on the data's first page.
if(OV_HAVE_MOLD)
  add_link_options(-fuse-ld=mold LINKER:-z,separate-loadable-segments)
endif()

# Each function in a section of its own, so that a program's link can place the functions a
# launch runs side by side (see ov_order_functions); unused, the sections are merged as before.
# The sanitizer and fuzzing builds are never shipped and keep their objects as they are.
if(NOT OV_SANITIZE AND NOT OV_FUZZ)
  add_compile_options(-ffunction-sections)
endif()
# lld links a program whose functions are ordered; mold (1.10) cannot order them.
check_linker_flag(CXX -fuse-ld=lld OV_HAVE_LLD)

# ov_keep_segments_together(TARGET)
# Links TARGET with its segments sharing the pages where they meet, as linkers do by default,
# rather than on pages of their own as mold's programs are (above): the shipped programs, which
# lld links, would only grow, and a benchmark's yardstick must be laid out like them.
function(ov_keep_segments_together target)
  target_link_options(${target} PRIVATE LINKER:-z,noseparate-code)
endfunction()

# ov_order_functions(TARGET ORDER_FILE)
# Links TARGET with lld, placing the functions ORDER_FILE names (one symbol a line, as the
# object files name them) first and in that order. The kernel maps a program's code around every
# page it touches, so code that a short run needs, scattered over the whole program, makes most
# of the program resident; side by side it fills a few pages. A name no longer in the program is
# skipped, so a stale file costs memory, never a failed link. Without lld, or in the sanitizer
# and fuzzing builds, the target links as every program does.
function(ov_order_functions target order_file)
  if(NOT OV_HAVE_LLD OR OV_SANITIZE OR OV_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=lld LINKER:--symbol-ordering-file=${order_file}
                      LINKER:--no-warn-symbol-ordering)
  ov_keep_segments_together(${target})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file})
  # The list's test reads it from here; a target without it is not ordered.
  set_property(TARGET ${target} PROPERTY OV_FUNCTION_ORDER ${order_file})
endfunction()

# ov_pack_relative_relocations(TARGET)
# Links TARGET, which lld links, with its relative relocations packed (DT_RELR): a position-
# independent program lists one relocation of 24 bytes for every pointer in its tables (vtables,
# type information), and the loader reads the whole list at every start, so that it stays
# resident; packed, the list is a few kilobytes. The C library applies a packed list only to a
# program that names its marker version, GLIBC_ABI_DT_RELR, which lld 14 does not add by itself:
# a reference to the marker's symbol adds it, and on a C library without the marker the program
# refuses to start rather than start unrelocated. Skipped where lld or the C library cannot.
include(CheckCXXSourceRuns)
set(OV_RELR_MARKER [=[
// Names the C library's version for packed relative relocations, so that it applies them.
extern "C" const char GLIBC_ABI_DT_RELR[];
extern "C" [[gnu::used, gnu::retain]] const void* const ov_relr_marker = GLIBC_ABI_DT_RELR;
]=])
set(OV_RELR_MARKER_SOURCE ${PROJECT_BINARY_DIR}/ov_relr_marker.cpp)
file(CONFIGURE OUTPUT ${OV_RELR_MARKER_SOURCE} CONTENT "${OV_RELR_MARKER}")
if(OV_HAVE_LLD)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=lld LINKER:--pack-dyn-relocs=relr)
  string(APPEND OV_RELR_MARKER_CHECK "${OV_RELR_MARKER}" [=[
struct Base { virtual ~Base() = default; };
const char* const names[] = {"a", "b"};
int main() { Base base; return names[1][0] == 'b' ? 0 : 1; }
]=])
  check_cxx_source_runs("${OV_RELR_MARKER_CHECK}" OV_HAVE_PACKED_RELOCATIONS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()
function(ov_pack_relative_relocations target)
  if(NOT OV_HAVE_PACKED_RELOCATIONS OR OV_SANITIZE OR OV_FUZZ)
    return()
  endif()
  target_sources(${target} PRIVATE ${OV_RELR_MARKER_SOURCE})
  target_link_options(${target} PRIVATE -fuse-ld=lld LINKER:--pack-dyn-relocs=relr)
endfunction()

# ov_drop_unreached_sections(TARGET)
# Links TARGET without the functions and tables that nothing in it reaches (each function has a
# section of its own). At every start the loader relocates every pointer of a program's tables
# and binds every library function the program names, reached or not. Skipped in the sanitizer
# and fuzzing builds, which are never shipped.
function(ov_drop_unreached_sections target)
  if(OV_SANITIZE OR OV_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE LINKER:--gc-sections)
endfunction()

# Orders `target`'s functions by a list made at build time: `maker`, given the unordered link
# `unordered` and the list's path, profiles it and writes the list into the target's build folder
# as `list_name`. `DEPENDS` names the programs the profile also runs.
function(ov_order_functions_by_profile target maker unordered list_name comment)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(order_file ${CMAKE_CURRENT_BINARY_DIR}/${list_name})
  add_custom_command(OUTPUT ${order_file}
    COMMAND ${maker} $<TARGET_FILE:${unordered}> ${order_file}
    DEPENDS ${maker} ${unordered} ${ARG_DEPENDS}
    COMMENT "${comment}"
    VERBATIM)
  add_custom_target(${target}_function_order DEPENDS ${order_file})
  add_dependencies(${target} ${target}_function_order)
  ov_order_functions(${target} ${order_file})
endfunction()

# Warnings apply to our own code only; generated code and tests get them too since we write both.
function(ov_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
  # A switch over an enumeration without a default names each place a new value must be handled.
  target_compile_options(${target} PRIVATE -Werror=switch)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  if(OV_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Debian's hardening for the code that ships: a stack protector, fortified C library calls,
# stack clash and control-flow protection, position-independent programs, and relocations
# read-only after start (full RELRO). Fortification needs the optimiser, so it follows the build
# type; the sanitizer and fuzzing builds bring their own checks and are never shipped. Test code
# is left as it is: it is unoptimised and never shipped.
include(CheckPIESupported)
check_pie_supported()
set(OV_HARDENING_COMPILE_OPTIONS -fstack-protector-strong -fstack-clash-protection
    $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
  list(APPEND OV_HARDENING_COMPILE_OPTIONS -fcf-protection)
endif()
function(ov_harden target)
  if(OV_SANITIZE OR OV_FUZZ)
    return()
  endif()
  target_compile_options(${target} PRIVATE ${OV_HARDENING_COMPILE_OPTIONS})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" OR type STREQUAL "MODULE_LIBRARY" OR type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE LINKER:-z,relro,-z,now)
  endif()
endfunction()

# A program the job control starts all day long carries the C++ runtime in itself. As shared
# libraries, libstdc++ (with libgcc_s) has the loader bind its several thousand symbols at every
# start, its own references to itself included, which costs a short launch more than the code it
# runs; linked in, only the few hundred functions the program uses come along, bound when linked.
# The runtime then comes with the program's own updates rather than the system's. The sanitizer
# and fuzzing builds keep the shared runtime their interceptors expect.
function(ov_link_cxx_runtime_in target)
  if(OV_SANITIZE OR OV_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()

# How many sources of one library share a unit. Most of a library source's compile is the headers
# it reads (a schema root's generated classes above all), which a unit reads once for all its
# sources.
set(OV_LIBRARY_UNITY_BATCH_SIZE 8 CACHE STRING "Sources of one library per unit")

# A static library's unit is what a program's link takes or leaves whole, so a source that reaches
# a shared library itself (it includes the library's headers, or one of our headers that does) is a
# unit of its own: a program that never reaches that source, or reaches libcurl, libcrypto or
# libsystemd only through their on-demand bindings, then needs at start only what it needed with
# one source to a unit. The process helper is one too, since a test reads its object by its name.
set(OV_SHARED_LIBRARY_INCLUDE_PATTERN "^(curl|openssl|systemd|plist)/|^httplib\\.h$")
set(OV_LIBRARY_SOURCES_APART_NAMES OVProcess.cpp)

# ov_reaches_shared_library(FILE RESULT)
# Sets RESULT to whether FILE, or a header of this tree it includes however deep, includes a header
# of a shared library named above. Each file is read once per configuration.
function(ov_reaches_shared_library file result)
  get_property(known GLOBAL PROPERTY "OV_REACHES_SHARED_LIBRARY ${file}" SET)
  if(known)
    get_property(answer GLOBAL PROPERTY "OV_REACHES_SHARED_LIBRARY ${file}")
    set(${result} ${answer} PARENT_SCOPE)
    return()
  endif()
  # An include cycle ends here: a file being read reaches nothing more through itself.
  set_property(GLOBAL PROPERTY "OV_REACHES_SHARED_LIBRARY ${file}" OFF)
  set(answer OFF)
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  get_filename_component(folder ${file} DIRECTORY)
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*" "\\1" included "${line}")
    if(included MATCHES "${OV_SHARED_LIBRARY_INCLUDE_PATTERN}")
      set(answer ON)
      break()
    endif()
    foreach(candidate ${PROJECT_SOURCE_DIR}/${included} ${folder}/${included})
      if(EXISTS ${candidate} AND NOT IS_DIRECTORY ${candidate})
        ov_reaches_shared_library(${candidate} reaches)
        if(reaches)
          set(answer ON)
          break()
        endif()
      endif()
    endforeach()
    if(answer)
      break()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY "OV_REACHES_SHARED_LIBRARY ${file}" ${answer})
  set(${result} ${answer} PARENT_SCOPE)
endfunction()

# ov_unity_library_sources(TARGET SOURCES...)
# Compiles TARGET's sources several to a unit, but for those kept apart (above).
function(ov_unity_library_sources target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                        UNITY_BUILD_BATCH_SIZE ${OV_LIBRARY_UNITY_BATCH_SIZE})
  foreach(source ${ARGN})
    get_filename_component(source_name ${source} NAME)
    get_filename_component(source_path ${source} ABSOLUTE)
    set(apart OFF)
    if(source_name IN_LIST OV_LIBRARY_SOURCES_APART_NAMES)
      set(apart ON)
    elseif(EXISTS ${source_path})
      ov_reaches_shared_library(${source_path} apart)
    endif()
    if(apart)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# ov_add_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A static library whose public include root is the top of the source tree, so that
# includes read "protocol/runtime/Message.h".
function(ov_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  ov_target_defaults(${name})
  ov_harden(${name})
  ov_unity_library_sources(${name} ${ARG_SOURCES})
endfunction()

# How many test files of one program share a unit; 0 (the default) puts all of them in one, so
# that the headers they share, most of a test file's compile, are read once per program. With a
# batch size, which files meet in a unit depends on their names, and a name two test files both
# define at file scope breaks the build only once they happen to meet.
set(OV_TEST_UNITY_BATCH_SIZE 0 CACHE STRING "Test files of one program per unit (0: all in one)")

# ov_test_defaults(TARGET)
# For the code of a test program, which is compiled for every build and run once per test run:
# - its test files are compiled a few to a unit, so the GoogleTest, toolkit and project headers
#   they share are read once per unit rather than once per file (names at file scope must
#   therefore differ between the test files of one program; g++ takes an included file's
#   internal types for a header's and warns about them, which means nothing in such a unit);
# - without optimisation, and in the default build with line tables only: a test program's own
#   code does no work worth optimising, the sanitizers check unoptimised code as fully, and a
#   failing test's backtrace needs no more. The libraries under test keep the build type's
#   optimisation and debug information;
# - with the tests' one precompiled header (ov_test_pch, below).
function(ov_test_defaults target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                        UNITY_BUILD_BATCH_SIZE ${OV_TEST_UNITY_BATCH_SIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(OV_SANITIZE OR OV_FUZZ)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  endif()
  # No fuzzer runs a test program's own code, so it goes without libFuzzer's coverage hooks,
  # which take a quarter of its compile; the libraries it tests keep theirs.
  if(OV_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  if(NOT OV_SANITIZE AND NOT OV_FUZZ)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0 -g1>)
  endif()
  target_compile_options(${target} PRIVATE -fPIC)
  if(TARGET ov_test_pch AND NOT target STREQUAL "ov_test_pch")
    target_precompile_headers(${target} REUSE_FROM ov_test_pch)
  endif()
endfunction()

# ov_tests_only_under_sanitizers(TARGET)
# Compiles TARGET, code that only the tests run, without optimisation in the sanitizer build, where
# nothing ships: the sanitizers check unoptimised code as fully, and the heaviest units compile in
# a third of the time. No fuzzer links it, so it goes without libFuzzer's coverage hooks too, which
# take a sixth of an unoptimised unit's compile.
function(ov_tests_only_under_sanitizers target)
  if(OV_SANITIZE OR OV_FUZZ)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  endif()
  if(OV_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# The headers every test reads (GoogleTest, GoogleMock, the standard library they pull in and the
# product's message classes) are compiled once for all test programs: the message classes' headers
# took more of a test program's compile than its own code, most of it the standard library's
# templates instantiated for each class. The test programs share their flags, so one precompiled
# header serves them all; macros a program defines for itself do not touch these headers. Test
# code is position-independent throughout, as the toolkit's tests must be, so that every test
# program matches it. The message classes' headers join once every schema root is known
# (ov_precompile_schema_for_tests).
set(OV_TEST_PCH_SOURCE ${PROJECT_BINARY_DIR}/ov_test_pch.cpp)
file(CONFIGURE OUTPUT ${OV_TEST_PCH_SOURCE} CONTENT "// The precompiled test headers' unit.\n")
add_library(ov_test_pch OBJECT ${OV_TEST_PCH_SOURCE})
target_link_libraries(ov_test_pch PRIVATE GTest::gtest GTest::gmock)
target_precompile_headers(ov_test_pch PRIVATE
  <gmock/gmock.h> <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <fstream>
  <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string>
  <thread> <vector>)
ov_target_defaults(ov_test_pch)
ov_test_defaults(ov_test_pch)

# ov_precompile_schema_for_tests()
# Adds the product's message classes to the test programs' precompiled header, generated before it.
function(ov_precompile_schema_for_tests)
  get_property(headers GLOBAL PROPERTY OV_PRODUCT_SCHEMA_HEADERS)
  get_property(generation GLOBAL PROPERTY OV_PRODUCT_SCHEMA_GENERATION)
  target_precompile_headers(ov_test_pch PRIVATE ${headers})
  target_include_directories(ov_test_pch PRIVATE ${OV_PROTO_GEN_DIR} ${PROJECT_SOURCE_DIR})
  add_dependencies(ov_test_pch ${generation})
endfunction()

# ov_add_gtest(NAME SOURCES ... [LIBS ...] [LABELS unit|integration|...] [COST SECONDS])
# COST: about how many seconds each of the program's tests takes, for programs whose tests run
# whole programs. On a fresh clone CTest has no recorded times and starts the costliest tests
# first; without a cost these would start last and the run would wait for them at its end.
function(ov_add_gtest name)
  cmake_parse_arguments(ARG "" "COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  ov_target_defaults(${name})
  ov_test_defaults(${name})
  set(cost "")
  if(ARG_COST)
    set(cost COST ${ARG_COST})
  endif()
  # A parameterised test is named as GoogleTest names it, by its parameter's name, without the
  # value printed after it: CTest's record of test times splits its lines at spaces, and a
  # name with spaces would never find its recorded time.
  gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" ${cost} DISCOVERY_TIMEOUT 60
                       NO_PRETTY_VALUES)
endfunction()

# ov_test_runs_programs(TEST PROGRAM...)
# A test program that starts built programs needs them when it runs, not when it is compiled:
# they are built beside it by a target of its own, TEST_programs, part of the whole build. As
# dependencies of the test program itself they would hold every compile of its code back until
# the programs and all they link were built.
function(ov_test_runs_programs test)
  add_custom_target(${test}_programs ALL)
  add_dependencies(${test}_programs ${test} ${ARGN})
endfunction()

# ov_add_module(NAME [DEPS ...] [PRIVATE_DEPS ...] [TEST_LIBS ...])
# One module per folder: every .cpp beside the CMakeLists.txt forms the static library NAME.
# Its tests mirror the sources: tests/<Source>Tests.cpp form NAME_tests (label unit) and
# tests/integration/<Source>Tests.cpp form NAME_integration_tests (label integration); both link
# the module, the test support and TEST_LIBS.
function(ov_add_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  ov_add_library(${name} SOURCES ${sources} PUBLIC_DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  file(GLOB unit_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*Tests.cpp)
  if(unit_tests)
    ov_add_gtest(${name}_tests SOURCES ${unit_tests}
      LIBS ${name} ov_testsupport ${ARG_TEST_LIBS} LABELS unit)
  endif()
  file(GLOB integration_tests CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/integration/*Tests.cpp)
  if(integration_tests)
    ov_add_gtest(${name}_integration_tests SOURCES ${integration_tests}
      LIBS ${name} ov_testsupport ${ARG_TEST_LIBS} LABELS integration)
  endif()
endfunction()

# The programs live in one folder with an Info.plist beside them, which names the client (its
# bundle identifier names the application data folder and the user-defaults domain) and gives
# the versions the user agent reports.
set(OV_BUNDLE_IDENTIFIER "com.orvane.tidewell")
set(OV_BUILD_VERSION "1" CACHE STRING "Build number of the client, reported beside its version")
set(OV_PROGRAM_DIR ${PROJECT_BINARY_DIR}/programs)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Info.plist.in ${OV_PROGRAM_DIR}/Info.plist @ONLY)

# ov_add_program(NAME SOURCES ... [LIBS ...])
# One of the shipped programs, built into the program folder.
function(ov_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${OV_PROGRAM_DIR})
  ov_target_defaults(${name})
  ov_harden(${name})
endfunction()

# ov_add_compile_failure_test(NAME SOURCE PATTERN CASES case...)
# Checks that the compiler refuses what it must: for each case, SOURCE compiled with
# OV_CASE_<case> defined must fail with a message matching PATTERN. NAME_control compiles it with
# no case, which must succeed, so that a case fails for the fault it plants and not for a header
# it cannot find. Compiled for syntax only, with the flags of our code, by the build's compiler.
function(ov_add_compile_failure_test name source pattern)
  cmake_parse_arguments(ARG "" "" "CASES" ${ARGN})
  set(compile ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Werror
      -I${PROJECT_SOURCE_DIR} ${source})
  add_test(NAME ${name}_control COMMAND ${compile})
  set_tests_properties(${name}_control PROPERTIES LABELS unit)
  foreach(case ${ARG_CASES})
    add_test(NAME ${name}_${case} COMMAND ${compile} -DOV_CASE_${case})
    set_tests_properties(${name}_${case} PROPERTIES LABELS unit PASS_REGULAR_EXPRESSION "${pattern}")
  endforeach()
endfunction()
