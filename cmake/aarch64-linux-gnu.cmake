# Building for 64-bit ARM on an x86-64 Debian: the cross compiler of
# g++-aarch64-linux-gnu and the arm64 libraries installed through multiarch
# (libfmt-dev:arm64 and the others, under /usr/lib/aarch64-linux-gnu). Tests
# run under qemu-user: CTest starts each test binary through the emulator,
# and the tests start tarvel-link and the simulator through it too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The arm64 libraries' own ld.so and search paths are the multiarch ones
# that the host already has, so qemu needs no sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
# pkg-config reads only the arm64 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Programs come from the host, libraries and headers from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
