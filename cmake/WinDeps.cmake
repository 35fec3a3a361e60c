# The third-party libraries of the Windows build, cross-built as static
# libraries by tools/win-deps.sh, whose output (a list of install folders)
# is given as KOVRA_WIN_DEPS. The imported targets carry the names the Linux
# build gets from find_package and pkg-config, so that a library's
# CMakeLists.txt names its dependencies once for both systems.

# The folder of KOVRA_WIN_DEPS that holds include/HEADER.
function(kovra_win_dep_prefix out header)
  foreach(prefix IN LISTS KOVRA_WIN_DEPS)
    if(EXISTS ${prefix}/include/${header} AND EXISTS ${prefix}/.complete)
      set(${out} ${prefix} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "None of KOVRA_WIN_DEPS (${KOVRA_WIN_DEPS}) holds a built include/${header}: run tools/win-deps.sh and pass what it prints")
endfunction()

# A static imported library at PREFIX/lib/FILE with PREFIX/include on the
# path.
function(kovra_win_dep_library target prefix file)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${prefix}/lib/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)
endfunction()

# OpenSSL: sockets (BIO), the system's certificate store (the CAPI parts)
# and GDI (the random seed of old systems), as its build lists them.
kovra_win_dep_prefix(kovra_openssl openssl/ssl.h)
kovra_win_dep_library(OpenSSL::Crypto ${kovra_openssl} libcrypto.a)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 gdi32 crypt32)
kovra_win_dep_library(OpenSSL::SSL ${kovra_openssl} libssl.a)
set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# PCRE2, the 8-bit library under its pkg-config name. Sources define
# PCRE2_CODE_UNIT_WIDTH as 8 before including pcre2.h; the same definition
# here is identical to theirs. PCRE2_STATIC drops the DLL import markers.
kovra_win_dep_prefix(kovra_pcre2 pcre2.h)
kovra_win_dep_library(PkgConfig::PCRE2 ${kovra_pcre2} libpcre2-8.a)
set_property(TARGET PkgConfig::PCRE2 PROPERTY INTERFACE_COMPILE_DEFINITIONS PCRE2_STATIC PCRE2_CODE_UNIT_WIDTH=8)

# libcurl over the OpenSSL above. CURL_STATICLIB drops the DLL import markers.
kovra_win_dep_prefix(kovra_curl curl/curl.h)
kovra_win_dep_library(CURL::libcurl ${kovra_curl} libcurl.a)
set_property(TARGET CURL::libcurl PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)
