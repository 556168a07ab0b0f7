# lumavine_add_tests(DIR LIBS... [SUPPORT TARGET] [GROUP NAME]): every DIR/*_test.cpp becomes one
# test executable, linked with LIBS and the test helpers (lumavine_test_support unless SUPPORT
# names others). With GROUP, the tests carry the label NAME and the target NAME_tests builds them.
# A file named *_qt_test.cpp gets a main() that runs the tests inside a QCoreApplication, so that
# they can drive the Qt event loop; *_gui_test.cpp the same inside a QGuiApplication (windows, under
# the offscreen platform); every other file uses GoogleTest's own main().
function(lumavine_add_tests dir)
  cmake_parse_arguments(T "" "SUPPORT;GROUP" "" ${ARGN})
  if(NOT T_SUPPORT)
    set(T_SUPPORT lumavine_test_support)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(T_GROUP)
    add_custom_target(${T_GROUP}_tests)
  endif()
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${T_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock
      ${T_SUPPORT})
    # The repository's root, for tests that read its files (__FILE__ may be relative under ccache).
    target_compile_definitions(${name} PRIVATE LUMAVINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    if(name MATCHES "_qt_test$")
      target_link_libraries(${name} PRIVATE lumavine_qt_gtest_main)
    elseif(name MATCHES "_gui_test$")
      target_link_libraries(${name} PRIVATE lumavine_gui_gtest_main)
    else()
      target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp;TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1"
      TIMEOUT 300)
    if(T_GROUP)
      set_tests_properties(${name} PROPERTIES LABELS ${T_GROUP})
      add_dependencies(${T_GROUP}_tests ${name})
    endif()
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

# lumavine_include_root(TARGET SCOPE FOLDER): makes the headers of src/FOLDER reachable to TARGET
# and its users as "FOLDER/x.h" through an include root that holds that one folder only. A library
# sees the headers of the libraries it names and no others, so an include the wrong way fails.
function(lumavine_include_root target scope folder)
  set(root ${PROJECT_BINARY_DIR}/include_roots/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root})
endfunction()

# lumavine_module(TARGET [QT] [PUBLIC_USES targets...] [USES targets...]): the library of the
# current folder below src/app/. An object library whose objects the App library collects; a folder
# without sources yet gives an interface library that only records what it may use. A fuzz build
# makes a static library instead, so that each fuzz program takes only the objects it reaches. USES
# are linked privately: their headers reach this library's sources and no further. PUBLIC_USES are
# the ones this library's own headers include, so its users see them too. A library names every
# library whose headers it includes, even one that another of its uses already brings.
function(lumavine_module target)
  cmake_parse_arguments(M "QT" "" "PUBLIC_USES;USES" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    if(LUMAVINE_FUZZ)
      add_library(${target} STATIC ${sources})
    else()
      add_library(${target} OBJECT ${sources})
    endif()
    target_link_libraries(${target} PUBLIC ${M_PUBLIC_USES} PRIVATE ${M_USES})
    lumavine_include_root(${target} PUBLIC ${folder})
    if(M_QT)
      set_target_properties(${target} PROPERTIES AUTOMOC ON)
      # clang 14 cannot emit the function-type check of UBSan for coroutines ("Cannot represent a
      # difference across sections"); the Qt libraries are the ones with coroutines.
      if(LUMAVINE_FUZZ)
        target_compile_options(${target} PRIVATE -fno-sanitize=function)
      endif()
    endif()
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_PUBLIC_USES} ${M_USES})
    lumavine_include_root(${target} INTERFACE ${folder})
  endif()
  set_property(GLOBAL APPEND PROPERTY LUMAVINE_APP_MODULES ${target})
endfunction()
