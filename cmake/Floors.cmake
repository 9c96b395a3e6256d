# The floors of the modules, checked at every configure: each library links only libraries
# of the floors below it, trace and terminal stand on base alone, and a module's sources
# include only headers of its own folder and of the modules it links. A dependency that
# climbs fails here, before anything is built, instead of being found by a reader.
#
# From the ground up; util's folder holds two libraries: utility (JSON and file
# operations) and util (the request functions, the upload, the ZIP writer).
set(tarnwick_floors base trace terminal net utility util host resource security action agent
                    cli main)
set(tarnwick_standalone trace terminal)  # nothing of ours but base

function(tarnwick_check_floors)
  set(below)
  set(faults)
  foreach(library IN LISTS tarnwick_floors)
    get_target_property(links tarnwick_${library} LINK_LIBRARIES)
    set(ours)
    foreach(link IN LISTS links)
      if(link MATCHES "^tarnwick_(.+)$" AND NOT CMAKE_MATCH_1 STREQUAL "options")
        list(APPEND ours ${CMAKE_MATCH_1})
      endif()
    endforeach()
    foreach(used IN LISTS ours)
      if(NOT used IN_LIST below)
        list(APPEND faults "tarnwick_${library} links tarnwick_${used}, which is not below it")
      endif()
      if(library IN_LIST tarnwick_standalone AND NOT used STREQUAL "base")
        list(APPEND faults "tarnwick_${library} must stand on base alone, not on ${used}")
      endif()
    endforeach()
    # The folders whose headers this library's sources may include.
    string(REPLACE "utility" "util" folders "base;${library};${ours}")
    get_target_property(sources tarnwick_${library} SOURCES)
    get_target_property(dir tarnwick_${library} SOURCE_DIR)
    # A folder's headers are checked with the library named after the folder.
    set(headers)
    get_filename_component(folder ${dir} NAME)
    if(folder STREQUAL library)
      file(GLOB headers ${dir}/*.h)
    endif()
    foreach(source IN LISTS sources headers)
      if(NOT IS_ABSOLUTE ${source})
        set(source ${dir}/${source})
      endif()
      file(STRINGS ${source} includes REGEX "^#include \"[a-z]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"([a-z]+)/.*" "\\1" folder "${line}")
        if(NOT folder IN_LIST folders)
          list(APPEND faults "${source} includes ${folder}/, a module that tarnwick_${library} does not link")
        endif()
      endforeach()
    endforeach()
    list(APPEND below ${library})
  endforeach()
  list(REMOVE_DUPLICATES faults)
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "The modules' floors are broken:\n  ${text}")
  endif()
endfunction()
