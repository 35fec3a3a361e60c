# The Windows cross build, included by the top-level CMakeLists.txt under
# WIN32: the portable units (common, logging, the executor, host tuning,
# the record of running sessions) and the tests under tests/win32 that run
# them under Wine.

find_package(Threads REQUIRED)

# nlohmann/json, fmt, spdlog and CLI11 in their header-only forms, from the
# Debian packages' headers. Only those folders are put on the include path
# (through links in the build tree): the host's /usr/include holds glibc's
# headers, which must never reach the Windows compiler.
set(kovra_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${kovra_host_headers})
foreach(folder nlohmann fmt spdlog CLI)
  if(NOT IS_DIRECTORY /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: install nlohmann-json3-dev, libfmt-dev, libspdlog-dev and libcli11-dev")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${kovra_host_headers}/${folder} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${kovra_host_headers})
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${kovra_host_headers}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
# Debian's spdlog is configured for an external fmt (tweakme.h), which here
# is the header-only one above.
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${kovra_host_headers})
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${kovra_host_headers}
  INTERFACE_LINK_LIBRARIES fmt::fmt)

# OpenSSL, PCRE2 and libcurl, as tools/win-deps.sh builds them (the
# session units need PCRE2 already).
if(NOT KOVRA_WIN_DEPS)
  message(FATAL_ERROR "KOVRA_WIN_DEPS is not set: run tools/win-deps.sh and pass what it prints "
                      "(tools/wine-test.sh does both)")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/WinDeps.cmake)

add_subdirectory(common)
add_subdirectory(log)
add_subdirectory(tasks)
add_subdirectory(host)
add_subdirectory(sessions)
add_subdirectory(client)
add_subdirectory(service)

if(KOVRA_BUILD_TESTS)
  enable_testing()
  # GoogleTest from the sources of Debian's googletest package, built with
  # the cross compiler like everything else here.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # (It defines the GTest:: names itself.)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_subdirectory(tests/win32)
endif()
