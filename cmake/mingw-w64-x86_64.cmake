# Cross build of the 64-bit Windows pelkFS.exe with MinGW-w64 (the POSIX
# thread model, which std::thread needs). Everything is linked statically, so
# the .exe runs on Windows and under Wine without MinGW's DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELKFS_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELKFS_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELKFS_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PELKFS_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PELKFS_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test executables run under Wine on this machine.
find_program(PELKFS_WINE NAMES wine wine64)
if(PELKFS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELKFS_WINE})
endif()
