# Cross build for 64-bit ARM Linux (the aarch64 preset) with Debian's
# cross compilers (g++-aarch64-linux-gnu). The target's libraries come
# from Debian's arm64 packages installed through multiarch (pkg:arm64); the
# benchmarks, the only users of ISA-L (whose packages cannot be installed
# for two architectures at once), are not built. Programs and tests run under
# qemu-user with the multiarch run-time libraries (libc6:arm64,
# libstdc++6:arm64), where the binaries' loader /lib/ld-linux-aarch64.so.1
# is. Not with -L /usr/aarch64-linux-gnu: the loader would then come from
# the cross C library package and libc.so.6 from libc6:arm64, whose
# versions differ, and threads hang.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
