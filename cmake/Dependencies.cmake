# Where dependencies come from: Debian's packages for the native build, the
# project's dependency cache (scripts/setup.sh) for the Windows builds.

if(DEFINED ENV{TESSEL_DEPS_CACHE})
  set(_cache_default "$ENV{TESSEL_DEPS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_cache_default "$ENV{XDG_CACHE_HOME}/tessel-deps")
else()
  set(_cache_default "$ENV{HOME}/.cache/tessel-deps")
endif()
set(TESSEL_DEPS_CACHE "${_cache_default}" CACHE PATH "Where scripts/setup.sh keeps the Windows dependencies")

# Header-only Debian packages. A mingw build must never see /usr/include (it
# would pick up glibc's headers), so it gets a directory of its own that links
# to just these packages.
set(_header_links ${CMAKE_BINARY_DIR}/third-party-include)
file(MAKE_DIRECTORY ${_header_links})
foreach(_pkg nlohmann stb)
  if(NOT EXISTS /usr/include/${_pkg})
    message(FATAL_ERROR "/usr/include/${_pkg} is missing: run scripts/setup.sh")
  endif()
  file(CREATE_LINK /usr/include/${_pkg} ${_header_links}/${_pkg} SYMBOLIC)
endforeach()
add_library(third_party_headers INTERFACE)
target_include_directories(third_party_headers SYSTEM INTERFACE ${_header_links})
target_compile_definitions(third_party_headers INTERFACE JSON_USE_IMPLICIT_CONVERSIONS=0)

if(WIN32)
  # The cached libcurl decodes gzip with the cached zlib, and its CMake config
  # asks for ZLIB::ZLIB. The toolchain lets find_*() search only the mingw
  # sysroot, so FindZLIB is handed the files instead of a place to look.
  set(_zlib "${TESSEL_DEPS_CACHE}/zlib-${CMAKE_SYSTEM_PROCESSOR}")
  if(NOT EXISTS "${_zlib}/lib/libz.a")
    message(FATAL_ERROR "zlib for Windows is not in ${_zlib}: run scripts/setup.sh")
  endif()
  set(ZLIB_INCLUDE_DIR "${_zlib}/include")
  set(ZLIB_LIBRARY "${_zlib}/lib/libz.a")
  find_package(ZLIB REQUIRED)
  set(CURL_DIR "${TESSEL_DEPS_CACHE}/curl-${CMAKE_SYSTEM_PROCESSOR}/lib/cmake/CURL")
  find_package(CURL CONFIG REQUIRED)
  # The cached libcurl is static: consumers must say so and bring its system libraries.
  # Its exported link interface already names the nghttp2 archive and ZLIB::ZLIB.
  add_library(tessel_curl INTERFACE)
  target_link_libraries(tessel_curl INTERFACE CURL::libcurl ws2_32 crypt32 bcrypt)
  target_compile_definitions(tessel_curl INTERFACE CURL_STATICLIB)
else()
  find_package(CURL REQUIRED)
  # The publisher gzips manifests.
  find_package(ZLIB REQUIRED)
  add_library(tessel_curl INTERFACE)
  target_link_libraries(tessel_curl INTERFACE CURL::libcurl)
endif()

# libsodium: Ed25519 signatures and SHA-256 for signed manifests. Debian's
# package natively; for Windows the static build of scripts/setup.sh.
add_library(tessel_sodium INTERFACE)
if(WIN32)
  set(_sodium "${TESSEL_DEPS_CACHE}/libsodium-${CMAKE_SYSTEM_PROCESSOR}")
  if(NOT EXISTS "${_sodium}/lib/libsodium.a")
    message(FATAL_ERROR "libsodium for Windows is not in ${_sodium}: run scripts/setup.sh")
  endif()
  target_include_directories(tessel_sodium SYSTEM INTERFACE "${_sodium}/include")
  target_link_libraries(tessel_sodium INTERFACE "${_sodium}/lib/libsodium.a")
  target_compile_definitions(tessel_sodium INTERFACE SODIUM_STATIC)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  target_link_libraries(tessel_sodium INTERFACE PkgConfig::SODIUM)
endif()
