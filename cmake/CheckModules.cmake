# The module_graph test: cmake -DGRAPH=<build>/module_graph.cmake -DARCHITECTURE=<file>
#   -DBUILD_DIR=<build> -DJOBS=<n> -P cmake/CheckModules.cmake
# Holds the tree as it is now to the declared graph that the configure step recorded:
#   - the includes again (a header included since the last configure counts);
#   - ARCHITECTURE.md's Uses column: each module's row names exactly the modules that its
#     declaration uses ("—" for none);
#   - every header under src/ compiles alone (the target tarnwick_headers, JOBS at a time).
cmake_minimum_required(VERSION 3.25)
include(${GRAPH})
include(${CMAKE_CURRENT_LIST_DIR}/ModuleGraph.cmake)

set(faults)
tarnwick_check_declarations()
tarnwick_header_owners()
tarnwick_check_includes()

# The rows of the modules' table: | `folder` (`namespace`) | what it owns | Uses |
# Semicolons and brackets would split the rows as CMake lists split.
file(READ ${ARCHITECTURE} content)
string(REGEX REPLACE "[][;]" "," content "${content}")
string(REGEX MATCHALL "\n\\| `[a-z]+` \\([^\n]*" rows "${content}")
file(RELATIVE_PATH shown ${tarnwick_source_dir} ${ARCHITECTURE})
set(described)
foreach(row IN LISTS rows)
  string(REGEX MATCH "^\n\\| `([a-z]+)`" _ "${row}")
  set(module ${CMAKE_MATCH_1})
  if(NOT module IN_LIST tarnwick_modules)
    list(APPEND faults "${shown}: the table names a module `${module}`, which no folder declares")
    continue()
  endif()
  list(APPEND described ${module})
  string(REGEX MATCH "\\|([^|]*)\\|[ \t]*$" _ "${row}")
  string(STRIP "${CMAKE_MATCH_1}" column)
  set(written)
  if(NOT column STREQUAL "—")
    string(REPLACE "," ";" names "${column}")
    foreach(name IN LISTS names)
      string(STRIP "${name}" name)
      list(APPEND written ${name})
    endforeach()
  endif()
  set(declared ${tarnwick_module_${module}_uses})
  set(sorted_written "${written}")
  set(sorted_declared "${declared}")
  list(SORT sorted_written)
  list(SORT sorted_declared)
  if(NOT "${sorted_written}" STREQUAL "${sorted_declared}")
    # As the floors order them, ground first.
    set(expected)
    foreach(floor IN LISTS tarnwick_modules)
      if(floor IN_LIST declared)
        list(APPEND expected ${floor})
      endif()
    endforeach()
    list(JOIN expected ", " expected)
    if(NOT expected)
      set(expected "—")
    endif()
    list(APPEND faults "${shown}: `${module}` Uses reads \"${column}\", but its declaration uses \"${expected}\"")
  endif()
endforeach()
foreach(module IN LISTS tarnwick_modules)
  if(NOT module IN_LIST described)
    list(APPEND faults "${shown}: the modules' table has no row for `${module}`")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target tarnwick_headers
                        -j ${JOBS}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  list(APPEND faults "a header under src/ does not compile alone (the compiler's message is above)")
endif()
tarnwick_report_faults()
list(LENGTH tarnwick_headers count)
message(STATUS "The module graph holds; ${count} headers compile alone")
