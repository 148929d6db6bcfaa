# Cross-builds the Windows program with Debian's mingw-w64 (the posix thread model,
# for std::thread) and runs its .exe tests under Wine through CTest.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_MINGW_TRIPLE}-windres)

# Third-party libraries cross-built from Debian's sources (scripts/lib/windows-deps.sh).
if(NOT QM_WINDOWS_DEPS)
  set(QM_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps/${QM_MINGW_TRIPLE}" CACHE PATH "Cross-built third-party code")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${QM_MINGW_TRIPLE} ${QM_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${QM_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe: the C and C++ runtimes and winpthreads linked in, so
# nothing but the system's own DLLs is needed beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine in a prefix of the build's own, without a display and
# without Wine's debug channels. The prefix is made on first use.
if(NOT QM_WINE_PREFIX)
  set(QM_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH "Wine prefix of the tests")
endif()
# The build's test compilations read this file again in folders of their own: they
# keep the build's paths.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_WINDOWS_DEPS QM_WINE_PREFIX)
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${QM_WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY=
    ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
