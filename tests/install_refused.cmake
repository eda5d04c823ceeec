# cmake -DBUILD_DIR=... -DPREFIX=... -P install_refused.cmake
# Runs `cmake --install` of a build configured with TARNWELL_TOOLS_IN_BUILD_TREE=ON into an empty
# prefix and expects it to fail with the explanation and to leave the prefix empty.
file(REMOVE_RECURSE "${PREFIX}")
file(MAKE_DIRECTORY "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB_RECURSE installed LIST_DIRECTORIES true "${PREFIX}/*")
file(REMOVE_RECURSE "${PREFIX}")
if(result EQUAL 0)
  message(FATAL_ERROR "cmake --install succeeded:\n${out}${err}")
endif()
string(REPLACE "\n" " " text "${err}")
if(NOT text MATCHES "TARNWELL_TOOLS_IN_BUILD_TREE is ON\\) and must not be installed")
  message(FATAL_ERROR "cmake --install failed without the explanation:\n${out}${err}")
endif()
if(installed)
  message(FATAL_ERROR "cmake --install left files behind: ${installed}")
endif()
message(STATUS "install refused: ${err}")
