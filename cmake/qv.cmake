# Helpers shared by every folder's CMakeLists.txt.

set(QV_WARNINGS -Wall -Wextra -Wpedantic)
# Test code itself needs no optimisation (the code under test keeps the build type's); -Og halves the
# time spent compiling the tests.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(QV_TEST_OPT "")
else()
  set(QV_TEST_OPT -Og)
endif()

# qv_library(<folder> [DEPS targets...]): library qv_<folder> from src/<folder>/*.cc (main.cc aside).
function(qv_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")  # a folder's main.cc belongs to its executable
  if(srcs)
    add_library(qv_${folder} STATIC ${srcs})
    target_include_directories(qv_${folder} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(qv_${folder} PRIVATE ${QV_WARNINGS})
    target_link_libraries(qv_${folder} PUBLIC ${ARG_DEPS})
  else()
    add_library(qv_${folder} INTERFACE)
    target_include_directories(qv_${folder} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(qv_${folder} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qv_tests(<folder> DEPS targets... [ASAN names...|ALL] [TSAN names...] [ROOT names...] [TIMEOUT seconds]):
# one executable and one ctest test per tests/<folder>/<name>_test.cc.
# ASAN names also run in the AddressSanitizer + UndefinedBehaviorSanitizer build (label "asan"): the
# tests of code that parses outside input or manages memory by hand; ALL takes every test of the folder.
# TSAN names also run in the ThreadSanitizer build (label "tsan");
# ROOT names need root or capabilities and skip themselves without them (label "root").
function(qv_tests folder)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;ASAN;TSAN;ROOT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cc)
  foreach(file IN LISTS files)
    get_filename_component(name ${file} NAME_WE)
    set(exe ${folder}_${name})
    add_executable(${exe} ${file})
    target_compile_options(${exe} PRIVATE ${QV_WARNINGS} ${QV_TEST_OPT})
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    add_test(NAME ${exe} COMMAND ${exe})
    set(labels ${folder})
    if(name IN_LIST ARG_ASAN OR "ALL" IN_LIST ARG_ASAN)
      list(APPEND labels asan)
      add_dependencies(qv_asan_tests ${exe})
    endif()
    if(name IN_LIST ARG_TSAN)
      list(APPEND labels tsan)
      add_dependencies(qv_tsan_tests ${exe})
    endif()
    if(name IN_LIST ARG_ROOT)
      list(APPEND labels root)
    endif()
    set_tests_properties(${exe} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}"
      ENVIRONMENT "QV_SOURCE_DIR=${CMAKE_SOURCE_DIR};QV_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
