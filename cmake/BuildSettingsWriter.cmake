# tessel_build_settings(): checks the updater's build settings and writes
# them as C++ source. Kept apart from the cache variables so that the
# configure-time refusals can be tested with cmake -P.

function(_tessel_hex_to_bytes hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# The 32 bytes of a base64 public key, as hex; a fatal error for anything
# that is not exactly the canonical base64 of 32 bytes.
function(_tessel_public_key_hex key out)
  # 43 characters and one '=': the last character before it carries only
  # four bits, so it is one of the sixteen that leave the others zero.
  if(NOT key MATCHES "^[A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "TESSEL_TRUSTED_KEYS: '${key}' is not the base64 of an Ed25519 public key "
                        "(44 characters, as tessel-publish keygen prints it)")
  endif()
  string(LENGTH "${key}" length)
  if(NOT length EQUAL 44)
    message(FATAL_ERROR "TESSEL_TRUSTED_KEYS: '${key}' is ${length} characters long, not 44")
  endif()
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(bits 0)
  set(count 0)
  set(hex "")
  foreach(at RANGE 0 42)
    string(SUBSTRING "${key}" ${at} 1 char)
    string(FIND "${alphabet}" "${char}" value)
    math(EXPR bits "((${bits} << 6) | ${value}) & 0xFFFF")
    math(EXPR count "${count} + 6")
    if(count GREATER_EQUAL 8)
      math(EXPR count "${count} - 8")
      math(EXPR byte "(${bits} >> ${count}) & 0xFF" OUTPUT_FORMAT HEXADECIMAL)
      string(SUBSTRING "${byte}" 2 -1 byte)
      string(LENGTH "${byte}" byte_length)
      if(byte_length EQUAL 1)
        set(byte "0${byte}")
      endif()
      string(APPEND hex "${byte}")
    endif()
  endforeach()
  string(TOLOWER "${hex}" hex)
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# Writes OUTPUT, the C++ source of build_update_server() and
# build_check_settings(), for a server address, a CA bundle (a PEM file or
# empty), a list of base64 public keys, and optionally QUICK_CHECK <bool>
# and FULL_CHECK_EVERY <starts>. Refuses what would be unsafe or malformed.
function(tessel_build_settings output url ca_bundle keys)
  cmake_parse_arguments(ARG "" "QUICK_CHECK;FULL_CHECK_EVERY" "" ${ARGN})
  set(TESSEL_QUICK_CHECK_VALUE false)
  if(ARG_QUICK_CHECK)
    set(TESSEL_QUICK_CHECK_VALUE true)
  endif()
  set(TESSEL_FULL_CHECK_EVERY_VALUE 10)
  if(DEFINED ARG_FULL_CHECK_EVERY)
    if(NOT ARG_FULL_CHECK_EVERY MATCHES "^[1-9][0-9]?[0-9]?[0-9]?$")
      message(FATAL_ERROR "TESSEL_FULL_CHECK_EVERY must be a number of starts from 1 to 9999: "
                          "got '${ARG_FULL_CHECK_EVERY}'")
    endif()
    set(TESSEL_FULL_CHECK_EVERY_VALUE ${ARG_FULL_CHECK_EVERY})
  endif()
  # Each address is joined to paths by plain concatenation, so its form is
  # checked here rather than discovered as odd requests in the field.
  list(LENGTH url url_count)
  if(url_count EQUAL 0)
    message(FATAL_ERROR "TESSEL_SERVER_URL names no address")
  endif()
  list(LENGTH keys key_count)
  set(seen "")
  foreach(one IN LISTS url)
    if(NOT one MATCHES "^https?://[^/?#]+/([^?#]*/)?$")
      message(FATAL_ERROR "TESSEL_SERVER_URL must be http or https addresses with a host, "
                          "without query or fragment, each ending in '/' (several separated by ';'): got '${one}'")
    endif()
    if(one MATCHES "[ \t\r\n\"\\\\]")
      message(FATAL_ERROR "TESSEL_SERVER_URL must not contain spaces, quotes or backslashes")
    endif()
    list(FIND seen "${one}" seen_at)
    if(NOT seen_at EQUAL -1)
      message(FATAL_ERROR "TESSEL_SERVER_URL names ${one} twice")
    endif()
    list(APPEND seen "${one}")
    # Without signatures, whoever is on the path of plain HTTP would choose
    # what an administrator process installs and runs.
    if(one MATCHES "^http://" AND key_count EQUAL 0)
      message(FATAL_ERROR "TESSEL_SERVER_URL ${one} is plain http: that needs signed manifests (TESSEL_TRUSTED_KEYS), "
                          "or an https address")
    endif()
  endforeach()
  if(key_count GREATER 2)
    message(FATAL_ERROR "TESSEL_TRUSTED_KEYS takes one or two keys (old and new, while rotating), not ${key_count}")
  endif()

  set(ca_hex "")
  if(ca_bundle)
    if(NOT EXISTS "${ca_bundle}")
      message(FATAL_ERROR "TESSEL_CA_BUNDLE names a file that does not exist: ${ca_bundle}")
    endif()
    file(READ "${ca_bundle}" ca_text)
    if(NOT ca_text MATCHES "-----BEGIN CERTIFICATE-----")
      message(FATAL_ERROR "TESSEL_CA_BUNDLE is not a PEM file of certificates: ${ca_bundle}")
    endif()
    file(READ "${ca_bundle}" ca_hex HEX)
    # Re-read the bundle when it changes.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ca_bundle}")
  endif()

  set(keys_hex "")
  foreach(key IN LISTS keys)
    _tessel_public_key_hex("${key}" key_hex)
    string(APPEND keys_hex "${key_hex}")
  endforeach()

  string(HEX "${url}" url_hex)
  _tessel_hex_to_bytes("${url_hex}" TESSEL_SERVER_URL_BYTES)
  _tessel_hex_to_bytes("${ca_hex}" TESSEL_CA_BUNDLE_BYTES)
  _tessel_hex_to_bytes("${keys_hex}" TESSEL_TRUSTED_KEY_BYTES)
  set(TESSEL_TRUSTED_KEY_COUNT ${key_count})
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/build_settings.cpp.in ${output} @ONLY)
endfunction()
