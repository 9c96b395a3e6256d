# The modules and the graph of what uses what, declared once: each src/<module>/CMakeLists.txt
# makes its libraries with tarnwick_module(), which links each to exactly the libraries of
# ours that it names as used, and records the module, its libraries and their uses.
# tarnwick_check_modules() (the end of src/CMakeLists.txt) then holds the tree to the
# declarations at every configure, before anything is built:
#   - what the architecture forbids outright (cmake/ModuleGraph.cmake), and circles;
#   - a link to a library of ours that the declaration does not name, wherever it was added;
#   - an #include "<module>/..." of a header whose library is not declared as used, and a
#     declared use that no file includes.
# It writes the record to <build>/module_graph.cmake, from which the module_graph test
# (cmake/CheckModules.cmake) checks ARCHITECTURE.md's Uses column and the includes again
# as the tree is now. The tests and the fuzzers take the modules from the record
# (tarnwick_module_libraries()).
include(${CMAKE_CURRENT_LIST_DIR}/ModuleGraph.cmake)

# tarnwick_module(<module> [LIBRARY <name>] [USES <library>...] [LINKS <item>...]
#                 SOURCES <file>...)
# Makes the static library tarnwick_<name> of SOURCES: <name> is the module's own unless
# LIBRARY gives another (util's folder holds two). It links tarnwick_options, tarnwick_<x>
# for every x of USES (libraries of ours, named without "tarnwick_"), and LINKS (what is not
# ours), all PUBLIC. Called from src/<module>/CMakeLists.txt.
function(tarnwick_module module)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LIBRARY" "USES;LINKS;SOURCES")
  set(declared ${CMAKE_CURRENT_LIST_FILE})
  file(RELATIVE_PATH declared ${PROJECT_SOURCE_DIR} ${declared})
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${declared}: tarnwick_module(${module}) does not know ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "${declared}: tarnwick_module(${module}) has no SOURCES")
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT folder STREQUAL module)
    message(FATAL_ERROR "${declared}: the module of folder src/${folder} must be named ${folder}, not ${module}")
  endif()
  set(library ${module})
  if(arg_LIBRARY)
    set(library ${arg_LIBRARY})
  endif()
  get_property(known GLOBAL PROPERTY TARNWICK_LIBRARIES)
  if(library IN_LIST known)
    message(FATAL_ERROR "${declared}: tarnwick_${library} is declared twice")
  endif()

  set(uses)
  foreach(use IN LISTS arg_USES)
    list(APPEND uses tarnwick_${use})
  endforeach()
  add_library(tarnwick_${library} STATIC ${arg_SOURCES})
  target_link_libraries(tarnwick_${library} PUBLIC tarnwick_options ${uses} ${arg_LINKS})

  get_property(modules GLOBAL PROPERTY TARNWICK_MODULES)
  if(NOT module IN_LIST modules)
    set_property(GLOBAL APPEND PROPERTY TARNWICK_MODULES ${module})
  endif()
  set_property(GLOBAL APPEND PROPERTY TARNWICK_LIBRARIES ${library})
  set_property(GLOBAL APPEND PROPERTY TARNWICK_MODULE_${module}_LIBRARIES ${library})
  set_property(GLOBAL PROPERTY TARNWICK_LIBRARY_${library}_MODULE ${module})
  set_property(GLOBAL PROPERTY TARNWICK_LIBRARY_${library}_USES ${arg_USES})
  set_property(GLOBAL PROPERTY TARNWICK_LIBRARY_${library}_DECLARED ${declared})
endfunction()

# Every module, from the ground up (each after the modules it uses).
function(tarnwick_modules out)
  get_property(modules GLOBAL PROPERTY TARNWICK_MODULES)
  set(${out} ${modules} PARENT_SCOPE)
endfunction()

# The libraries of the modules, as target names: of MODULE, or of every module when none
# is given, from the ground up.
function(tarnwick_module_libraries out)
  set(modules ${ARGN})
  if(NOT modules)
    get_property(modules GLOBAL PROPERTY TARNWICK_MODULES)
  endif()
  set(targets)
  foreach(module IN LISTS modules)
    get_property(libraries GLOBAL PROPERTY TARNWICK_MODULE_${module}_LIBRARIES)
    foreach(library IN LISTS libraries)
      list(APPEND targets tarnwick_${library})
    endforeach()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The record as the variables that cmake/ModuleGraph.cmake reads, taken from the
# declarations and the targets (sources added after the declaration count too).
macro(_tarnwick_load_graph)
  set(tarnwick_source_dir ${PROJECT_SOURCE_DIR})
  get_property(tarnwick_modules GLOBAL PROPERTY TARNWICK_MODULES)
  get_property(tarnwick_libraries GLOBAL PROPERTY TARNWICK_LIBRARIES)
  foreach(_module IN LISTS tarnwick_modules)
    get_property(tarnwick_module_${_module}_libraries GLOBAL PROPERTY
                 TARNWICK_MODULE_${_module}_LIBRARIES)
  endforeach()
  foreach(_library IN LISTS tarnwick_libraries)
    get_property(tarnwick_library_${_library}_module GLOBAL PROPERTY
                 TARNWICK_LIBRARY_${_library}_MODULE)
    get_property(tarnwick_library_${_library}_uses GLOBAL PROPERTY
                 TARNWICK_LIBRARY_${_library}_USES)
    get_property(tarnwick_library_${_library}_declared GLOBAL PROPERTY
                 TARNWICK_LIBRARY_${_library}_DECLARED)
    get_target_property(_sources tarnwick_${_library} SOURCES)
    get_target_property(_dir tarnwick_${_library} SOURCE_DIR)
    set(tarnwick_library_${_library}_sources)
    foreach(_source IN LISTS _sources)
      if(NOT IS_ABSOLUTE ${_source})
        set(_source ${_dir}/${_source})
      endif()
      list(APPEND tarnwick_library_${_library}_sources ${_source})
    endforeach()
  endforeach()
endmacro()

# Every link of a library of ours to another of ours, however it was added, is one that
# its declaration names.
function(_tarnwick_check_links)
  set(found ${faults})
  foreach(library IN LISTS tarnwick_libraries)
    get_target_property(links tarnwick_${library} LINK_LIBRARIES)
    get_target_property(interface tarnwick_${library} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link MATCHES "^tarnwick_(.+)$" AND NOT CMAKE_MATCH_1 STREQUAL "options"
         AND NOT CMAKE_MATCH_1 IN_LIST tarnwick_library_${library}_uses)
        list(APPEND found "tarnwick_${library} links ${link}, which its declaration (${tarnwick_library_${library}_declared}) does not name as used")
      endif()
    endforeach()
  endforeach()
  set(faults ${found} PARENT_SCOPE)
endfunction()

# Checks the graph and writes its record; fails the configure on any fault.
function(tarnwick_check_modules)
  _tarnwick_load_graph()
  set(faults)
  tarnwick_check_declarations()
  _tarnwick_check_links()
  tarnwick_header_owners()
  tarnwick_check_includes()
  tarnwick_report_faults()

  # The record, from the ground up.
  set_property(GLOBAL PROPERTY TARNWICK_MODULES ${tarnwick_floors})
  set(tarnwick_libraries)
  foreach(module IN LISTS tarnwick_floors)
    list(APPEND tarnwick_libraries ${tarnwick_module_${module}_libraries})
  endforeach()
  set_property(GLOBAL PROPERTY TARNWICK_LIBRARIES ${tarnwick_libraries})
  set(text "# Written by the configure step (cmake/Modules.cmake): the declared module graph.\n")
  string(APPEND text "set(tarnwick_source_dir \"${tarnwick_source_dir}\")\n")
  string(APPEND text "set(tarnwick_modules \"${tarnwick_floors}\")\n")
  string(APPEND text "set(tarnwick_libraries \"${tarnwick_libraries}\")\n")
  foreach(module IN LISTS tarnwick_floors)
    string(APPEND text "set(tarnwick_module_${module}_libraries \"${tarnwick_module_${module}_libraries}\")\n")
  endforeach()
  foreach(library IN LISTS tarnwick_libraries)
    foreach(field module uses declared sources)
      string(APPEND text "set(tarnwick_library_${library}_${field} \"${tarnwick_library_${library}_${field}}\")\n")
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/module_graph.cmake CONTENT "${text}" @ONLY)
endfunction()

# The target TARGET compiles every header under src/ alone in a translation unit of its
# own (twice over, so a missing guard shows too), with the flags, include folders and
# definitions of the library that owns it. Not part of `all`: the module_graph test builds it.
function(tarnwick_add_header_check target)
  _tarnwick_load_graph()
  set(faults)
  tarnwick_header_owners()
  add_custom_target(${target})
  foreach(library IN LISTS tarnwick_libraries)
    set(units)
    foreach(header IN LISTS tarnwick_library_${library}_headers)
      set(unit ${CMAKE_BINARY_DIR}/headers/${header}.cc)
      file(CONFIGURE OUTPUT ${unit} CONTENT
           "// ${header} alone, twice: it brings all it needs and guards itself.\n#include \"${header}\"\n#include \"${header}\"\n"
           @ONLY)
      list(APPEND units ${unit})
    endforeach()
    if(NOT units)
      continue()
    endif()
    set(objects ${target}_${library})
    add_library(${objects} OBJECT EXCLUDE_FROM_ALL ${units})
    target_link_libraries(${objects} PRIVATE tarnwick_${library})
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      set_property(TARGET ${objects} APPEND PROPERTY ${property}
                   $<TARGET_PROPERTY:tarnwick_${library},${property}>)
    endforeach()
    add_dependencies(${target} ${objects})
  endforeach()
endfunction()
