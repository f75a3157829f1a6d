# Cross build for the board: 32-bit ARM Linux, hard-float ABI, Debian's cross compiler
# (packages g++-arm-linux-gnueabihf and, to run the tests, qemu-user).
#
#   cmake --preset arm-device   # the updater for the board, statically linked
#   cmake --preset arm-sim      # simulator build and tests, run under qemu-arm
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(UPDATER_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${UPDATER_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATER_CROSS_TRIPLE}-g++)

# The target's libraries: the cross sysroot, and Debian's multiarch folders
# (/usr/lib/arm-linux-gnueabihf) for foreign-architecture packages.
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATER_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${UPDATER_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ARM programs cannot be started by exec on this host (no binfmt handler is assumed):
# CTest and test discovery start them through the emulator, with the target's loader
# and shared libraries taken from the cross sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/usr/${UPDATER_CROSS_TRIPLE})
