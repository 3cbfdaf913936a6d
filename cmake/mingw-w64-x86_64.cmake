# Cross-compiles the agent for Windows x86-64 with MinGW-w64 (posix threads) against the static
# sysroot that scripts/setup-windows.sh builds; test programs run under wine.
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DOM_MINGW_SYSROOT=<the path setup-windows.sh prints>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT OM_MINGW_SYSROOT AND DEFINED ENV{OM_MINGW_SYSROOT})
  set(OM_MINGW_SYSROOT "$ENV{OM_MINGW_SYSROOT}")
endif()
if(NOT OM_MINGW_SYSROOT OR NOT EXISTS "${OM_MINGW_SYSROOT}/.done-gtest")
  message(FATAL_ERROR "OM_MINGW_SYSROOT must name the sysroot that scripts/setup-windows.sh built")
endif()
set(OM_MINGW_SYSROOT "${OM_MINGW_SYSROOT}" CACHE PATH "Static MinGW sysroot of the agent's libraries")
# try_compile projects see the toolchain file again; they need the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OM_MINGW_SYSROOT)

# Libraries and headers come from the sysroot and MinGW's own tree, programs from the build machine.
set(CMAKE_FIND_ROOT_PATH "${OM_MINGW_SYSROOT}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${OM_MINGW_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${OM_MINGW_SYSROOT}")
set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a)
set(ZLIB_INCLUDE_DIR /usr/x86_64-w64-mingw32/include)

# One self-contained exe: the C and C++ runtimes and winpthreads are linked in, so it needs only
# the system's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under wine in one prefix of the build (scripts/wine-run.sh says why).
set(CMAKE_CROSSCOMPILING_EMULATOR
  env "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
