cmake_policy(SET CMP0057 NEW) # IN_LIST

# Checks the built QV-Service-Native.dll itself, read with the mingw binutils: its export table
# (module name, ordinal base, exactly the nine decorated names in order, nothing else), its imports
# (system DLLs only) and its one resource, the version information.
#
#   cmake -DDLL=<path> [-DHOST=<exe linked to the import library>] -DOBJDUMP=<objdump> -DWINDRES=<windres> -DBUILD_NUMBER=a.b.c.d -P CheckDll.cmake

set(expected_exports
    _IoAttach@4 _IoProcessMessages@4 _LogSetCallback@4 _VmCanReceivePowerMessages@8 _VmCreate@12
    _VmLoadInitrd@8 _VmRun@4 _VmStart@4 _VmStop@4)
set(allowed_imports KERNEL32.dll msvcrt.dll ntdll.dll)
set(failures "")

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()

if(NOT dump MATCHES "Name[ \t]+[0-9a-f]+ QV-Service-Native\\.dll\n")
    list(APPEND failures "the export directory does not name QV-Service-Native.dll")
endif()
if(NOT dump MATCHES "Ordinal Base[ \t]+1\n")
    list(APPEND failures "the ordinal base is not 1")
endif()
if(NOT dump MATCHES "Export Address Table[ \t]+00000009\n")
    list(APPEND failures "the export address table does not hold exactly nine entries")
endif()

# The name table lists "[   i] name" rows after "[Ordinal/Name Pointer] Table".
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at LESS 0)
    list(APPEND failures "no export name table")
else()
    string(SUBSTRING "${dump}" ${at} -1 names_part)
    string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" rows "${names_part}")
    set(names "")
    foreach(row IN LISTS rows)
        string(REGEX REPLACE "\n\t\\[ *[0-9]+\\] " "" name "${row}")
        list(APPEND names "${name}")
    endforeach()
    if(NOT names STREQUAL expected_exports)
        list(APPEND failures "exports are [${names}], expected [${expected_exports}]")
    endif()
endif()
# Ordinals 1..9 in the order of the names: the address table's rows +base[1..9].
foreach(i RANGE 1 9)
    math(EXPR slot "${i} - 1")
    if(NOT dump MATCHES "\\[ *${slot}\\] \\+base\\[ *${i}\\]")
        list(APPEND failures "ordinal ${i} is missing")
    endif()
endforeach()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(entry IN LISTS imports)
    string(REPLACE "DLL Name: " "" dll "${entry}")
    if(NOT dll IN_LIST allowed_imports)
        list(APPEND failures "imports ${dll}, which is not a system DLL")
    endif()
endforeach()

execute_process(COMMAND ${WINDRES} -i ${DLL} -O rc OUTPUT_VARIABLE rc_text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${WINDRES} -i ${DLL} failed")
endif()
string(REGEX MATCHALL "/\\* Type: [^\n]+" types "${rc_text}")
list(LENGTH types type_count)
if(NOT type_count EQUAL 1 OR NOT types MATCHES "Type: version")
    list(APPEND failures "resources are [${types}]; the version information must be the only one")
endif()
string(REPLACE "." ", " commas "${BUILD_NUMBER}")
foreach(expected
        "FILEVERSION ${commas}\n"
        "VALUE \"FileDescription\", \"Velvane Service Native Library\""
        "VALUE \"OriginalFilename\", \"QV-Service-Native.dll\""
        "VALUE \"FileVersion\", \"${BUILD_NUMBER}\""
        "VALUE \"ProductVersion\", \"${BUILD_NUMBER}\"")
    string(FIND "${rc_text}" "${expected}" found)
    if(found LESS 0)
        list(APPEND failures "the version resource lacks: ${expected}")
    endif()
endforeach()
# windres leaves out a product version of 0.0.0.0; any other would be printed.
if(rc_text MATCHES "PRODUCTVERSION" AND NOT rc_text MATCHES "PRODUCTVERSION 0, 0, 0, 0")
    list(APPEND failures "the numeric product version is not 0.0.0.0")
endif()

# The C host linked against the import library imports the nine decorated names from the DLL.
if(HOST)
    execute_process(COMMAND ${OBJDUMP} -p ${HOST} OUTPUT_VARIABLE host_dump RESULT_VARIABLE rc)
    string(FIND "${host_dump}" "DLL Name: QV-Service-Native.dll" at)
    if(at LESS 0)
        list(APPEND failures "the import library does not lead to QV-Service-Native.dll")
    else()
        string(SUBSTRING "${host_dump}" ${at} -1 host_part)
        string(REGEX REPLACE "\n\n.*" "" host_part "${host_part}")
        foreach(name IN LISTS expected_exports)
            if(NOT host_part MATCHES " ${name}(\n|$)")
                list(APPEND failures "the import library does not import ${name}")
            endif()
        endforeach()
    endif()
endif()

if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "QV-Service-Native.dll:\n  ${text}")
endif()
message(STATUS "QV-Service-Native.dll: nine decorated exports, system imports only, version ${BUILD_NUMBER}")
