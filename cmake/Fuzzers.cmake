# With TARNWICK_FUZZERS (the ci preset), one build serves the tests and the fuzzing: beside
# the replay drivers that fuzz/ links for the tests (fuzz_replay_<name>), every fuzz target
# is also linked as a libFuzzer fuzzer, fuzz_<name> in <build>/fuzz, with a CTest test
# labelled "fuzz" that runs it for TARNWICK_FUZZ_SECONDS (ctest --preset ci-fuzz), exactly as
# the fuzz preset's. The libraries carry libFuzzer's coverage (fuzzer-no-link, set with the
# other options); the tests link them without the fuzzer's runtime, whose coverage hooks the
# sanitizers' runtime provides.
if(NOT TARNWICK_FUZZERS)
  return()
endif()
if(TARNWICK_FUZZ)
  message(FATAL_ERROR "TARNWICK_FUZZERS is for a build with the tests; TARNWICK_FUZZ builds "
                      "the fuzzers alone")
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TARNWICK_FUZZERS needs clang (libFuzzer); the ci preset sets clang++")
endif()

set(_fuzz_dir ${CMAKE_SOURCE_DIR}/fuzz)
get_directory_property(_fuzz_targets DIRECTORY ${_fuzz_dir} DEFINITION fuzz_targets)
get_directory_property(_go_checked DIRECTORY ${_fuzz_dir} DEFINITION go_checked_targets)
if(NOT _fuzz_targets)
  message(FATAL_ERROR "fuzz/CMakeLists.txt no longer names its targets in fuzz_targets")
endif()
get_property(_zipcheck_binary TARGET zipcheck PROPERTY OUTPUT_FILE)
math(EXPR _fuzz_limit "${TARNWICK_FUZZ_SECONDS} + 120")

foreach(name ${_fuzz_targets})
  set(inputs)
  foreach(dir corpus/${name} regressions/${name})
    if(EXISTS ${_fuzz_dir}/${dir})
      list(APPEND inputs ${_fuzz_dir}/${dir})
    endif()
  endforeach()
  add_executable(fuzz_${name} ${_fuzz_dir}/${name}_fuzz.cc)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(fuzz_${name} PRIVATE tarnwick_main)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME fuzz_${name}
           COMMAND ${_fuzz_dir}/run.sh $<TARGET_FILE:fuzz_${name}> ${TARNWICK_FUZZ_SECONDS}
                   ${CMAKE_BINARY_DIR}/fuzz/${name} ${inputs})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT ${_fuzz_limit})
  if(name IN_LIST _go_checked)
    add_dependencies(fuzz_${name} zipcheck)
    set_tests_properties(fuzz_${name} PROPERTIES ENVIRONMENT
                                                 "TARNWICK_ZIPCHECK=${_zipcheck_binary}")
  endif()
endforeach()
