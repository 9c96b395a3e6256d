# The plug-in binary's layout for start-up. cf starts the plug-in afresh for every request,
# and what a short process costs is mostly the pages it touches (bench/startup measures it
# against a C floor; docs/benchmarks.md has the figures). The builds that ship and that the
# benchmarks time -- Release and RelWithDebInfo without sanitizers, so the default preset,
# which cpack packages -- get this layout; the others keep the toolchain's defaults.
if(TARNWICK_SANITIZE OR TARNWICK_TSAN OR TARNWICK_FUZZ)
  set(TARNWICK_STARTUP_LAYOUT OFF)
else()
  set(TARNWICK_STARTUP_LAYOUT ON)
endif()
set(_startup_configs "$<CONFIG:Release,RelWithDebInfo>")
# The C library's static libm, for the two routines the binary takes from it (below).
find_library(TARNWICK_STATIC_LIBM NAMES libm.a)

# Each function and object in a section of its own, so that the linker can drop what
# nothing reaches.
if(TARNWICK_STARTUP_LAYOUT)
  target_compile_options(tarnwick_options INTERFACE
    "$<${_startup_configs}:-ffunction-sections;-fdata-sections>")
endif()

# tarnwick_startup_layout(<target>) links <target> for start-up.
function(tarnwick_startup_layout target)
  if(NOT TARNWICK_STARTUP_LAYOUT)
    return()
  endif()
  target_link_options(${target} PRIVATE
    # Relative relocations packed (RELR, glibc 2.36): a few hundred bytes for the dynamic
    # loader to read instead of 4,500 entries.
    "$<${_startup_configs}:LINKER:-z,pack-relative-relocs>"
    # What nothing reaches is dropped: a third of the code, a quarter of the relocated data.
    "$<${_startup_configs}:LINKER:--gc-sections,-O1>")
  # No libm.so to load at every start: the one user is libstdc++'s floating-point
  # std::to_chars (the JSON writer), which sets and reads the rounding mode. Those two
  # routines come from the static libm, and --as-needed leaves out the shared one that g++
  # names for -static-libstdc++.
  if(TARNWICK_STATIC_LIBM)
    target_link_options(${target} PRIVATE
      "$<${_startup_configs}:LINKER:--as-needed,--undefined=fegetround,--undefined=fesetround>")
    target_link_libraries(${target} PRIVATE "$<${_startup_configs}:${TARNWICK_STATIC_LIBM}>")
  endif()
  # The code that the metadata request runs, together before the rest
  # (bench/startup/hotpath.sh writes the list): start-up then touches a few pages of code
  # where it touched one here and one there.
  set(_hotpath ${CMAKE_SOURCE_DIR}/cmake/startup-hotpath.ld)
  if(EXISTS ${_hotpath})
    target_link_options(${target} PRIVATE "$<${_startup_configs}:LINKER:-T,${_hotpath}>")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_hotpath})
  endif()
endfunction()
