# In the build that also fuzzes (TARNWICK_FUZZERS, the ci preset), the libraries compile at
# the preset's -O1, where the fuzzers run four to ten times as many inputs a minute as at
# -O0; the tests' own code (unit and end-to-end tests, their harness and helper programs)
# compiles at -O0, which halves its compile time and changes nothing of what they check:
# the code under test is the libraries', the same in both.
if(NOT TARNWICK_FUZZERS)
  return()
endif()
function(_tarnwick_tests_at_o0 dir)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "STATIC_LIBRARY")
      target_compile_options(${target} PRIVATE -O0)
    endif()
  endforeach()
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    _tarnwick_tests_at_o0(${subdir})
  endforeach()
endfunction()
_tarnwick_tests_at_o0(${CMAKE_SOURCE_DIR}/tests)
