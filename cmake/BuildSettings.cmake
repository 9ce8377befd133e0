# Build-time settings of the updater: the update server's base address and an
# optional CA bundle to trust instead of the platform's store. Both are baked
# into the program; it reads no configuration at run time.

set(TESSEL_SERVER_URL "https://updates.tessel.invalid/" CACHE STRING
    "Base address of the update server (http or https, ending in '/')")
set(TESSEL_CA_BUNDLE "" CACHE FILEPATH
    "PEM file of the CAs to trust for the update server; empty uses the platform's trust store")

# The address is joined to paths by plain concatenation, so its form is
# checked here rather than discovered as odd requests in the field.
if(NOT TESSEL_SERVER_URL MATCHES "^https?://[^/?#]+/([^?#]*/)?$")
  message(FATAL_ERROR "TESSEL_SERVER_URL must be an http or https address with a host, "
                      "without query or fragment, ending in '/': got '${TESSEL_SERVER_URL}'")
endif()
if(TESSEL_SERVER_URL MATCHES "[ \t\r\n\"\\\\]")
  message(FATAL_ERROR "TESSEL_SERVER_URL must not contain spaces, quotes or backslashes")
endif()

set(_ca_hex "")
if(TESSEL_CA_BUNDLE)
  if(NOT EXISTS "${TESSEL_CA_BUNDLE}")
    message(FATAL_ERROR "TESSEL_CA_BUNDLE names a file that does not exist: ${TESSEL_CA_BUNDLE}")
  endif()
  file(READ "${TESSEL_CA_BUNDLE}" _ca_text)
  if(NOT _ca_text MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "TESSEL_CA_BUNDLE is not a PEM file of certificates: ${TESSEL_CA_BUNDLE}")
  endif()
  file(READ "${TESSEL_CA_BUNDLE}" _ca_hex HEX)
  # Re-read the bundle when it changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TESSEL_CA_BUNDLE}")
endif()

function(_tessel_hex_to_bytes hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

string(HEX "${TESSEL_SERVER_URL}" _url_hex)
_tessel_hex_to_bytes("${_url_hex}" TESSEL_SERVER_URL_BYTES)
_tessel_hex_to_bytes("${_ca_hex}" TESSEL_CA_BUNDLE_BYTES)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.cpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.cpp @ONLY)
message(STATUS "Update server: ${TESSEL_SERVER_URL}")
if(TESSEL_CA_BUNDLE)
  message(STATUS "Trusting only the CAs of: ${TESSEL_CA_BUNDLE}")
endif()
