# Checks and writes the build settings given as -DURL= and -DKEYS= (each
# separated by ',' here: a ';' would split the test's command line), -DEVERY= (the
# quick check's full-check interval, which turns it on; empty leaves it
# off) and -DOUT= the way configuring does, then prints the generated
# source; a refusal ends with configuring's own error.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/BuildSettingsWriter.cmake)
string(REPLACE "," ";" keys "${KEYS}")
string(REPLACE "," ";" urls "${URL}")
if(EVERY STREQUAL "")
  tessel_build_settings("${OUT}/build_settings.cpp" "${urls}" "" "${keys}")
else()
  tessel_build_settings("${OUT}/build_settings.cpp" "${urls}" "" "${keys}" QUICK_CHECK ON FULL_CHECK_EVERY "${EVERY}")
endif()
file(READ "${OUT}/build_settings.cpp" generated)
message(STATUS "accepted:\n${generated}")
