# cmake -DREADELF=... -DLIBRARY=... -DDEBUG_DIR=... -P BuildIdLink.cmake
# Links DEBUG_DIR/.build-id/xx/rest.debug to LIBRARY, where a debugger told
# "set debug-file-directory DEBUG_DIR" finds the debug information of a copy
# of LIBRARY that carries none (such as one loaded from memory).
execute_process(COMMAND ${READELF} -n ${LIBRARY} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)" found "${notes}")
if(NOT found)
  message(FATAL_ERROR "${LIBRARY} has no build id")
endif()
set(link ${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
get_filename_component(folder ${link} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
file(CREATE_LINK ${LIBRARY} ${link} SYMBOLIC)
