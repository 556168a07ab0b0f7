# lumavine_add_tests(DIR LIBS...): every DIR/*_test.cpp becomes one test executable.
# A file named *_qt_test.cpp gets a main() that runs the tests inside a QCoreApplication, so that
# they can drive the Qt event loop; every other file uses GoogleTest's own main().
function(lumavine_add_tests dir)
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock lumavine_test_support)
    if(name MATCHES "_qt_test$")
      target_link_libraries(${name} PRIVATE lumavine_qt_gtest_main)
    else()
      target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp"
      TIMEOUT 300)
  endforeach()
endfunction()

# lumavine_add_benchmarks(DIR LIBS...): every DIR/*_bench.cpp becomes one benchmark executable.
function(lumavine_add_benchmarks dir)
  file(GLOB bench_sources CONFIGURE_DEPENDS ${dir}/*_bench.cpp)
  foreach(src IN LISTS bench_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark)
  endforeach()
endfunction()
