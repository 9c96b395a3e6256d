# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): builds what the package holds,
# so that a package never carries a binary, a manual page or a document older than the
# tree, whichever way cpack was started (`cmake --build --preset default --target package`,
# `cpack` in the build folder, the package tests). Only the package's own targets are
# built: the plug-in and the manual page's generator, not the tests and benchmarks of
# `all`.
#
# Under `--target package` this build runs inside the one that started cpack. The outer
# build runs nothing else meanwhile (the package target does not depend on `all`), so the
# inner one is the only build that compiles, links or writes the documents.
string(JOIN " " targets ${CPACK_TARNWICK_TARGETS})
message(STATUS "Building what the package holds first: ${targets}")
execute_process(
  COMMAND "${CPACK_TARNWICK_CMAKE}" --build "${CPACK_TARNWICK_BUILD_DIR}"
          --target ${CPACK_TARNWICK_TARGETS}
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "The build of ${targets} failed (${built}): no package is written.")
endif()
