# Programs built on the freestanding platform layer, for the tests.
set(CRASH_CASES null recursion illegal divide bus inprint inreport)
foreach(case IN LISTS CRASH_CASES)
  add_freestanding_program(crash_${case} crash.cpp)
  target_compile_definitions(crash_${case} PRIVATE CRASH_${case})
endforeach()
add_freestanding_program(startup_probe startup_probe.cpp)

add_executable(program_tests programs_test.cpp panic_test.cpp)
target_link_libraries(program_tests PRIVATE rt GTest::gtest_main)
target_compile_definitions(program_tests PRIVATE PROGRAMS="$<TARGET_FILE_DIR:startup_probe>"
                                                HELLO="$<TARGET_FILE:hello>")
foreach(case IN LISTS CRASH_CASES)
  add_dependencies(program_tests crash_${case})
endforeach()
add_dependencies(program_tests startup_probe)
gtest_discover_tests(program_tests DISCOVERY_TIMEOUT 60)
