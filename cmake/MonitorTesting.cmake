# monitor_test(NAME SOURCES src... LIBS lib... [LABELS label...])
#
# One GoogleTest program per call, registered with CTest. Labels choose where a test runs:
#   db          needs the throwaway PostgreSQL that scripts/test starts (MONITOR_TEST_PG_URI)
#   concurrent  exercises threads; also built and run under ThreadSanitizer
#   e2e         starts the real server process (build/monitor-server)
#
# In a ThreadSanitizer build only the tests labelled "concurrent" are defined; the custom target
# "sanitizer_tests" builds every test this build defines, and nothing else.
if(NOT TARGET sanitizer_tests)
  add_custom_target(sanitizer_tests)
endif()

function(monitor_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(MONITOR_SANITIZE STREQUAL "thread" AND NOT "concurrent" IN_LIST T_LABELS)
    return()
  endif()
  # The Windows cross build has no GoogleTest.
  if(NOT TARGET GTest::gtest)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(MONITOR_SANITIZE STREQUAL "thread")
    # Lets ThreadSanitizer see absl::Mutex, which Debian builds uninstrumented.
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src/common/tsan_absl_sync.cc)
    target_link_libraries(${name} PRIVATE absl::synchronization ${CMAKE_DL_LIBS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600)
  add_dependencies(sanitizer_tests ${name})
endfunction()
