# corvane_library(<name> INCLUDE_ROOT <dir> [DEPS ...] [TEST_DEPS ...] [LABEL <label>])
#
# One static library per source folder: every *.cpp of the folder (and of the
# subfolders listed in SUBDIRS) except *_test.cpp and *_fuzz.cpp. Tests sit
# beside the code: every *_test.cpp of those folders forms one GoogleTest
# executable <name>_tests, registered with CTest under the given label.
# The include root is the folder that includes are written relative to
# ("hashing/content_hasher.h"), so a library can only include what it links.
# Tests named *_e2e_test.cpp (several processes at once) form a second
# executable, <name>_e2e_tests, registered under the label "e2e".
# Each test executable is also listed under its label (global property
# CORVANE_TESTS_<label>); the top level's corvane_tests_core target builds
# what `ctest -L core` runs and nothing else.
function(corvane_library name)
  cmake_parse_arguments(A "" "INCLUDE_ROOT;LABEL" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(sub IN LISTS A_SUBDIRS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
  endforeach()
  set(srcs "")
  set(tests "")
  foreach(d IN LISTS dirs)
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp)
    list(APPEND srcs ${s})
    file(GLOB t CONFIGURE_DEPENDS ${d}/*_test.cpp)
    list(APPEND tests ${t})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz)\\.cpp$")
  if(NOT A_INCLUDE_ROOT)
    set(A_INCLUDE_ROOT ${CORVANE_ROOT}/corvane_core/src)
  endif()
  if(NOT A_LABEL)
    set(A_LABEL core)
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${A_INCLUDE_ROOT})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${A_INCLUDE_ROOT})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  # Tests that drive several processes at once (*_e2e_test.cpp) form their
  # own executable, <name>_e2e_tests, under the label "e2e".
  set(e2e_tests ${tests})
  list(FILTER e2e_tests INCLUDE REGEX "_e2e_test\\.cpp$")
  list(FILTER tests EXCLUDE REGEX "_e2e_test\\.cpp$")
  if(tests AND CORVANE_BUILD_TESTS)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${A_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # CTest lists an executable's cases when a run starts (PRE_TEST). The
    # first start of a freshly linked executable on a loaded machine can take
    # longer than the default 5 s, which would fail the whole run, so every
    # listing here gets 60 s.
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${A_LABEL} ENVIRONMENT "CORVANE_BUILD_DIR=${CMAKE_BINARY_DIR}")
    set_property(GLOBAL APPEND PROPERTY CORVANE_TESTS_${A_LABEL} ${name}_tests)
  endif()
  if(e2e_tests AND CORVANE_BUILD_TESTS)
    add_executable(${name}_e2e_tests ${e2e_tests})
    target_link_libraries(${name}_e2e_tests PRIVATE ${name} ${A_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_e2e_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS e2e ENVIRONMENT "CORVANE_BUILD_DIR=${CMAKE_BINARY_DIR}")
    set_property(GLOBAL APPEND PROPERTY CORVANE_TESTS_e2e ${name}_e2e_tests)
  endif()
endfunction()
