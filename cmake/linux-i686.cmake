# Native 32-bit Linux build with Debian's i686 compilers (g++-i686-linux-gnu): the library, the
# Win32 layer, the simulated devices and the Linux suites with 32-bit pointers and size_t. Not a
# cross build: the programs run here, on the host's own 32-bit loader and libc (libc6:i386), so
# build steps run the generators they build and the suites run as they are. The compiler's
# runtimes are linked in statically (the preset's linker flags): they live in /usr/i686-linux-gnu,
# whose libc must not be mixed with the host's.
set(QV_LINUX_I686_PREFIX i686-linux-gnu)
set(CMAKE_C_COMPILER ${QV_LINUX_I686_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${QV_LINUX_I686_PREFIX}-g++)
