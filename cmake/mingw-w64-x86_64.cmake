# Cross build for 64-bit Windows with Debian's mingw-w64, the variant with
# POSIX threads (g++-mingw-w64-x86-64-posix), whose libstdc++ has the full
# C++ thread support.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_dizi_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_dizi_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_dizi_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_dizi_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_dizi_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The modules must need nothing beyond python313.dll and Windows' own DLLs,
# so the compiler's runtime (libgcc, libstdc++, winpthread) is linked in.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
