# Build-time settings of the updater: the update server's base address, an
# optional CA bundle to trust instead of the platform's store, the keys
# that must sign every manifest, and the quick check. All are baked into the program; it reads no
# configuration at run time.

set(TESSEL_SERVER_URL "https://updates.tessel.invalid/" CACHE STRING
    "Base address of the update server (https, or http only with TESSEL_TRUSTED_KEYS; ending in '/')")
set(TESSEL_CA_BUNDLE "" CACHE FILEPATH
    "PEM file of the CAs to trust for the update server; empty uses the platform's trust store")
set(TESSEL_TRUSTED_KEYS "" CACHE STRING
    "One or two Ed25519 public keys (base64, separated by ';'); set, every manifest must be signed by one")

option(TESSEL_QUICK_CHECK
       "Read only the installed files whose size, times or file ID changed since the last start (see the README)" OFF)
set(TESSEL_FULL_CHECK_EVERY 10 CACHE STRING "With TESSEL_QUICK_CHECK, every this-many-th start still reads every file")

include(BuildSettingsWriter)

tessel_build_settings(${CMAKE_BINARY_DIR}/generated/build_settings.cpp "${TESSEL_SERVER_URL}" "${TESSEL_CA_BUNDLE}"
                      "${TESSEL_TRUSTED_KEYS}" QUICK_CHECK ${TESSEL_QUICK_CHECK} FULL_CHECK_EVERY ${TESSEL_FULL_CHECK_EVERY})
message(STATUS "Update server: ${TESSEL_SERVER_URL}")
if(TESSEL_CA_BUNDLE)
  message(STATUS "Trusting only the CAs of: ${TESSEL_CA_BUNDLE}")
endif()
if(TESSEL_TRUSTED_KEYS)
  message(STATUS "Manifests must be signed by one of: ${TESSEL_TRUSTED_KEYS}")
endif()
if(TESSEL_QUICK_CHECK)
  message(STATUS "Quick check: every file read at every ${TESSEL_FULL_CHECK_EVERY}th start")
endif()
