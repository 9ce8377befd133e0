# Checks and writes the build settings given as -DURL=, -DKEYS= (separated
# by ',' here: a ';' would split the test's command line) and -DOUT= the way
# configuring does, then prints the generated source; a refusal ends with
# configuring's own error.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/BuildSettingsWriter.cmake)
string(REPLACE "," ";" keys "${KEYS}")
tessel_build_settings("${OUT}/build_settings.cpp" "${URL}" "" "${keys}")
file(READ "${OUT}/build_settings.cpp" generated)
message(STATUS "accepted:\n${generated}")
