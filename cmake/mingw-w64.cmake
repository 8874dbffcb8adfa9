# Cross build for 64-bit Windows with Debian's mingw-w64 (package g++-mingw-w64-x86-64-posix),
# whose posix thread model gives std::thread and std::mutex. Programs are linked statically (the
# C++ runtime, threads and every library but libpq, which is libpq.dll beside them), and the
# Windows service host's programs start at wmain (-municode) to receive their arguments as UTF-16.
# Programs run under Wine:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DMONITOR_WINDOWS_PREFIX="$(scripts/windows-libraries)"
# With MONITOR_WINDOWS_PREFIX, the prefix of the libraries that scripts/windows-libraries
# cross-builds from Debian's sources, the whole server and monitor-load are built; without it,
# only what needs none of them (the service host and its probes).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# CMake's own check programs see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MONITOR_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH ${MONITOR_WINDOWS_PREFIX} /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)  # the host's protoc and grpc_cpp_plugin
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(MONITOR_WINDOWS_PREFIX)
  # The static OpenSSL with the system libraries it needs (ws2_32, crypt32), and the static zlib
  # rather than libz.dll.a, which would want zlib1.dll beside the programs.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS ON)
endif()

# The project's code sees the wide Win32 API (UNICODE); programs that start at wmain link with
# -municode themselves (monitor-load starts at main).
set(CMAKE_CXX_FLAGS_INIT "-municode")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# CMake's own check programs start at main and link nothing of the prefix: compile them only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
