# zeltrova_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [SUITES <suite...>] [ARGS <args...>]
#               [PROGRAMS <targets...>] [THREADED])
# Builds a CppUnit test program with the shared test main. Each named suite becomes a CTest test of its own
# ("<name>.<suite>", running only that suite); without SUITES the whole program is one CTest test.
# Each program named under PROGRAMS is built first and its path reaches the tests as <PROGRAM>_PROGRAM.
# THREADED marks the tests of code that runs threads: the thread-sanitizer build (ZELTROVA_SANITIZE_THREAD)
# registers only those, labelled "threads", and builds them through the target threaded_tests.
function(zeltrova_test)
  cmake_parse_arguments(T "THREADED" "NAME" "SOURCES;LIBS;SUITES;ARGS;PROGRAMS" ${ARGN})
  if(NOT ZELTROVA_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE zeltrova_testmain ${T_LIBS})
  foreach(program IN LISTS T_PROGRAMS)
    string(TOUPPER ${program} upper)
    target_compile_definitions(${T_NAME} PRIVATE ${upper}_PROGRAM="$<TARGET_FILE:${program}>")
    add_dependencies(${T_NAME} ${program})
  endforeach()
  if(ZELTROVA_SANITIZE_THREAD)
    if(NOT T_THREADED)
      return()
    endif()
    set_property(GLOBAL APPEND PROPERTY ZELTROVA_THREADED_TESTS ${T_NAME})
  endif()
  set(tests)
  if(T_SUITES)
    foreach(suite IN LISTS T_SUITES)
      add_test(NAME ${T_NAME}.${suite} COMMAND ${T_NAME} ${T_ARGS} ${suite})
      list(APPEND tests ${T_NAME}.${suite})
    endforeach()
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
    list(APPEND tests ${T_NAME})
  endif()
  if(ZELTROVA_SANITIZE_THREAD)
    zeltrova_thread_sanitizer_test(${tests})
  endif()
endfunction()

# Runs tests under ThreadSanitizer's options: every report fails the test, and the reports on outside libraries
# listed in cmake/tsan.supp are left out.
function(zeltrova_thread_sanitizer_test)
  set_tests_properties(${ARGN} PROPERTIES LABELS threads
    ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp second_deadlock_stack=1 halt_on_error=1 exitcode=66")
endfunction()
