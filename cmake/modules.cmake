# Each layer is the set of .cpp files in src/<name> (recursively), so adding a file needs no
# build edit. A layer with no sources yet is an interface library that still carries its links.
function(orvane_module name)
  cmake_parse_arguments(M "" "" "PUBLIC" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(srcs)
    add_library(orvane_${name} STATIC ${srcs})
    target_include_directories(orvane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(orvane_${name} PRIVATE ${ORVANE_WARNINGS})
    target_link_libraries(orvane_${name} PUBLIC ${M_PUBLIC})
  else()
    add_library(orvane_${name} INTERFACE)
    target_include_directories(orvane_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(orvane_${name} INTERFACE ${M_PUBLIC})
  endif()
endfunction()

# Every folder tests/<name> with .cpp files becomes the executable test_<name>, linked with the
# layer named by <name> up to its first "_" (tests/repository_jobs links orvane_repository), or
# with the whole application when there is no such layer. Test code sees ORVANE_TEST_FIXTURES
# (tests/fixtures), ORVANE_SOURCE_DIR and ORVANE_BINARY (the application, which suites that start
# it must have built: the full build builds it).
function(orvane_test_suites)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
  foreach(dir ${dirs})
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_filename_component(name ${dir} NAME)
    if(name STREQUAL "fixtures" OR name STREQUAL "support")
      continue()
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(NOT srcs)
      continue()
    endif()
    file(GLOB support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
    add_executable(test_${name} ${srcs} ${support})
    target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(test_${name} PRIVATE ${ORVANE_WARNINGS})
    string(REGEX REPLACE "_.*$" "" layer ${name})
    if(TARGET orvane_${layer})
      target_link_libraries(test_${name} PRIVATE orvane_${layer})
    else()
      target_link_libraries(test_${name} PRIVATE orvane_app)
    endif()
    target_link_libraries(test_${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(test_${name} PRIVATE
      ORVANE_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures"
      ORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      ORVANE_BINARY="$<TARGET_FILE:orvane>")
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

# Every bench/<name>.cpp becomes bench_<name>, linked like the tests: with the layer named by
# <name> up to its first "_", else with the whole application.
function(orvane_benchmarks)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(bench_${name} ${src})
    string(REGEX REPLACE "_.*$" "" layer ${name})
    if(TARGET orvane_${layer})
      target_link_libraries(bench_${name} PRIVATE orvane_${layer} benchmark::benchmark)
    else()
      target_link_libraries(bench_${name} PRIVATE orvane_app benchmark::benchmark)
    endif()
    target_compile_definitions(bench_${name} PRIVATE ORVANE_BINARY="$<TARGET_FILE:orvane>"
      ORVANE_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
  endforeach()
endfunction()
