# Installs the build into a folder of its own and builds the host project PackageHost/ against it,
# as a host's developer would: find_package(QvServiceNative) must give an imported target whose
# location is the installed DLL, whose import library and include folder are the installed ones,
# and with which the C host imports the nine decorated names from QV-Service-Native.dll.
#
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -DHOST_SOURCE=<PackageHost> -DTOOLCHAIN=<file>
#         -DGENERATOR=<generator> -DMAKE_PROGRAM=<program> -DOBJDUMP=<objdump> -DWINDRES=<windres>
#         -DBUILD_NUMBER=a.b.c.d -DCHECK_DLL=<CheckDll.cmake> -P CheckPackage.cmake

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
    endif()
endfunction()

set(installed ${WORK_DIR}/installed)
file(REMOVE_RECURSE ${WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${installed})

set(failures "")
foreach(file bin/QV-Service-Native.dll lib/libQV-Service-Native.dll.a include/QvServiceNative.h
        include/QvHypervisor.h lib/cmake/QvServiceNative/QvServiceNativeConfig.cmake
        lib/cmake/QvServiceNative/QvServiceNativeConfigVersion.cmake)
    if(NOT EXISTS ${installed}/${file})
        list(APPEND failures "the installed tree lacks ${file}")
    endif()
endforeach()

# The host's own configuration: the toolchain of the build, and the installed tree as a prefix to
# search. The toolchain lets find_package look under the mingw root alone, and below the staging
# prefix: the tree is named as both, as a cross-built host names the tree its dependencies are
# staged in.
run("configuring the host project" ${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${WORK_DIR}/host -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_PREFIX_PATH=${installed} -DCMAKE_STAGING_PREFIX=${installed})
run("building the host project" ${CMAKE_COMMAND} --build ${WORK_DIR}/host)

file(STRINGS ${WORK_DIR}/host/locations.txt lines)
foreach(line IN LISTS lines)
    string(REGEX MATCH "^([A-Z_]+)=(.*)$" matched "${line}")
    set(found_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
foreach(pair
        "PACKAGE_DIR=${installed}/lib/cmake/QvServiceNative"
        "DLL=${installed}/bin/QV-Service-Native.dll"
        "IMPORT_LIBRARY=${installed}/lib/libQV-Service-Native.dll.a"
        "INCLUDE=${installed}/include")
    string(REGEX MATCH "^([A-Z_]+)=(.*)$" matched "${pair}")
    file(REAL_PATH "${found_${CMAKE_MATCH_1}}" got)
    file(REAL_PATH "${CMAKE_MATCH_2}" want)
    if(NOT got STREQUAL want)
        list(APPEND failures "${CMAKE_MATCH_1} is '${found_${CMAKE_MATCH_1}}', expected '${CMAKE_MATCH_2}'")
    endif()
endforeach()
if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "the installed package:\n  ${text}")
endif()

# The installed DLL passes the binary check, and the host built against the package imports the
# nine decorated names from it.
run("the installed DLL's check" ${CMAKE_COMMAND} -DDLL=${installed}/bin/QV-Service-Native.dll
    -DHOST=${found_HOST} -DOBJDUMP=${OBJDUMP} -DWINDRES=${WINDRES} -DBUILD_NUMBER=${BUILD_NUMBER}
    -P ${CHECK_DLL})
message(STATUS "find_package(QvServiceNative): QvServiceNative::QvServiceNative at ${found_DLL}")
