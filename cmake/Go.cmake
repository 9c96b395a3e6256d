# go_program(<target> <package>)
# Builds a Go main package into <build>/go-bin/<target>, offline, in GOPATH mode: GOPATH is
# sandbox/ plus Debian's Go sources. <package> is an import path below sandbox/src (such as
# sandbox/cmd/cfhost) or a directory relative to the source root (such as ./bench/goplugin).
find_program(GO_EXECUTABLE go REQUIRED)
set(TARNWICK_GOPATH "${CMAKE_SOURCE_DIR}/sandbox:/usr/share/gocode")

function(go_program target package)
  file(GLOB_RECURSE _go_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/sandbox/src/*.go"
       "${CMAKE_SOURCE_DIR}/bench/*.go")
  set(_out "${CMAKE_BINARY_DIR}/go-bin/${target}")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOFLAGS= GOPROXY=off
            "GOPATH=${TARNWICK_GOPATH}" "GOCACHE=${CMAKE_BINARY_DIR}/go-cache"
            ${GO_EXECUTABLE} build -o "${_out}" "${package}"
    DEPENDS ${_go_sources}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    COMMENT "Building Go program ${target}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${_out}")
  set_property(TARGET ${target} PROPERTY OUTPUT_FILE "${_out}")
endfunction()
