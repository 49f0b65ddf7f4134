# Every fuzz/<name>.cpp becomes fuzz_<name>, linked with libFuzzer and with the layer named by
# <name> up to its first "_", like the test suites. The target "fuzzers" builds them all and
# nothing else.
function(orvane_fuzzers)
  find_package(ZLIB REQUIRED)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  add_custom_target(fuzzers)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(fuzz_${name} ${src})
    string(REGEX REPLACE "_.*$" "" layer ${name})
    target_link_libraries(fuzz_${name} PRIVATE orvane_${layer} ZLIB::ZLIB)
    target_compile_options(fuzz_${name} PRIVATE ${ORVANE_WARNINGS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers fuzz_${name})
  endforeach()
endfunction()
