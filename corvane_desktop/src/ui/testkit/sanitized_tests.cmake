# Copies of the restore pages' window tests under AddressSanitizer and UBSan
# (CORVANE_SANITIZE_UI_TESTS), built inside an ordinary build.
#
# A build with CORVANE_SANITIZE instruments everything, and compiling the
# whole desktop side once more that way takes longer than the rest of CI.
# Here only the code that closes pages while workers finish is compiled
# again with the sanitizers: the libraries in CORVANE_UI_SANITIZED, as object
# libraries <lib>_asan. Each copy <lib>_asan_tests links its original's test
# objects and those instrumented objects ahead of the build's own libraries,
# so the instrumented definitions are the ones used and the uninstrumented
# archive members holding the same symbols are never pulled in. The rest
# (the tests themselves, the other pages, the services, the engine, Qt) runs
# uninstrumented but on the sanitizer's heap: a freed widget or run touched
# by the instrumented code, a double or mismatched free anywhere and every
# leak are still reported.
#
# The copies are CTest tests under the label "ui-asan" (not "ui": they are
# not part of the screenshot fixture), with the sanitizers' options in their
# environment. Leak checking stays on and needs no suppression: Qt's and
# fontconfig's allocations at exit are all still reachable.
set(CORVANE_UI_SANITIZED corvane_ui_bridge corvane_ui_helpers corvane_ui_screen_restore
    corvane_ui_screen_server_restore)
set(CORVANE_UI_SANITIZED_TESTS corvane_ui_bridge_tests corvane_ui_helpers_tests corvane_ui_screen_restore_tests
    corvane_ui_screen_server_restore_tests)

set(sanitize_flags -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
set(sanitize_env
    "ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

set(sanitized_objects "")
foreach(lib IN LISTS CORVANE_UI_SANITIZED)
  get_target_property(srcs ${lib} SOURCES)
  add_library(${lib}_asan OBJECT ${srcs})
  set_target_properties(${lib}_asan PROPERTIES AUTOMOC ON)
  # The library's own usage requirements and dependencies; its archive comes
  # after these objects on every link line.
  target_link_libraries(${lib}_asan PUBLIC ${lib})
  # -O0 as the test executables (the quickest to compile, and no access is
  # optimised away); -g1 gives the reports file and line.
  target_compile_options(${lib}_asan PRIVATE ${sanitize_flags} -O0 -g1)
  set_property(GLOBAL APPEND PROPERTY CORVANE_QT_TARGETS ${lib}_asan)
  list(APPEND sanitized_objects ${lib}_asan)
endforeach()

add_custom_target(corvane_tests_ui_asan)
foreach(tests IN LISTS CORVANE_UI_SANITIZED_TESTS)
  string(REGEX REPLACE "_tests$" "_asan_tests" copy ${tests})
  get_target_property(libs ${tests} LINK_LIBRARIES)
  # The test files' objects are the original executable's: what is tested is
  # the pages' code, and compiling the tests again would add a fifth to the
  # stage's time.
  add_executable(${copy} $<TARGET_OBJECTS:${tests}>)
  set_target_properties(${copy} PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(${copy} PRIVATE ${sanitized_objects} ${libs})
  target_link_options(${copy} PRIVATE -fsanitize=address,undefined)
  set_property(GLOBAL APPEND PROPERTY CORVANE_QT_TARGETS ${copy})
  # One CTest test per copy, all its cases in one process: a process of its
  # own per case would spend most of the stage starting instrumented
  # processes (the cases of each executable also run as one process in the
  # shuffled stage, so they hold up there).
  add_test(NAME ${copy} COMMAND ${copy})
  set_tests_properties(${copy} PROPERTIES LABELS ui-asan TIMEOUT 900
    ENVIRONMENT "CORVANE_BUILD_DIR=${CMAKE_BINARY_DIR};QT_QPA_PLATFORM=offscreen;TZ=UTC;LANG=en_US.UTF-8;LC_ALL=C.UTF-8;QT_SCALE_FACTOR=1;${sanitize_env}")
  add_dependencies(corvane_tests_ui_asan ${copy})
endforeach()
