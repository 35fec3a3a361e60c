# Cross-compiles the Windows units on a Debian host with mingw-w64:
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The "posix" flavour of the compilers is the one whose libstdc++ has
# std::thread, std::mutex and std::condition_variable (on winpthreads); the
# "win32" flavour lacks them, and the executor needs all three.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KOVRA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KOVRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KOVRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KOVRA_MINGW_TRIPLE}-windres)

# Only the cross sysroot is searched for libraries and headers, never the
# host's /usr/include and /usr/lib; programs (code generators) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${KOVRA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthreads linked in, so each .exe runs on a bare
# Windows (or a fresh Wine prefix) without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows 7 is the oldest system the service supports; the SDK headers then
# declare exactly what is there (InitializeProcThreadAttributeList,
# QueryFullProcessImageNameW, CreateSymbolicLinkW, ...).
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -DUNICODE -D_UNICODE")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -DUNICODE -D_UNICODE")

# Tests run through Wine; gtest_discover_tests and ctest use this.
find_program(KOVRA_WINE_LOADER NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(KOVRA_WINE_LOADER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KOVRA_WINE_LOADER})
endif()
