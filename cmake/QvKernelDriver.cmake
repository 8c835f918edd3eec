# The freestanding code of the simulated hypervisor devices: their cores run as devices of our
# Linux Win32 layer and inside Windows kernel drivers that Wine loads. No exceptions, RTTI,
# static constructors or runtime, and no allocation of their own.
set(QV_FREESTANDING_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -ffreestanding)

# qv_add_kernel_driver(<target> OUTPUT_NAME <name> SOURCES <file>... [LIBRARIES <kernel library>...])
# A Windows kernel driver, <name>.sys in drivers/ of the build: a module of the native subsystem
# that imports from ntoskrnl and hal only, and from the kernel modules LIBRARIES names (netio for
# a driver that uses Common/WskStream.cpp). Freestanding besides: no C runtime or stack protector
# (it would need the runtime's guard), no unwind tables, and libgcc for 64-bit divisions. It sees
# the library's interface and the plumbing both drivers share (SimHypervisor/Common).
function(qv_add_kernel_driver Target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "OUTPUT_NAME" "SOURCES;LIBRARIES")
    add_library(${Target} MODULE ${ARG_SOURCES})
    target_include_directories(${Target} PRIVATE ${PROJECT_SOURCE_DIR}/Source/Platform/SimHypervisor/Common)
    target_link_libraries(${Target} PRIVATE qv_native_headers)
    target_compile_options(${Target} PRIVATE ${QV_WARNINGS} -Werror ${QV_FREESTANDING_FLAGS}
        -fno-stack-protector -fno-asynchronous-unwind-tables)
    # No user-mode system libraries: the module links against the kernel's alone. The lists are
    # the directory's, read when the build is generated: a driver's directory holds drivers only.
    set(CMAKE_CXX_STANDARD_LIBRARIES "" PARENT_SCOPE)
    set(CMAKE_C_STANDARD_LIBRARIES "" PARENT_SCOPE)
    target_link_options(${Target} PRIVATE -nostdlib -nostartfiles -Wl,--subsystem,native
        -Wl,--entry,_DriverEntry@8 -Wl,--image-base,0x10000 -Wl,--exclude-all-symbols)
    target_link_libraries(${Target} PRIVATE ${ARG_LIBRARIES} ntoskrnl hal gcc)
    set_target_properties(${Target} PROPERTIES PREFIX "" OUTPUT_NAME ${ARG_OUTPUT_NAME} SUFFIX .sys
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/drivers)
endfunction()
