# One CTest test per case of a Python unittest file, found in the file itself at configure time:
# a case added to the file is a test after the next build, with no list to keep. Class FooTests'
# test_Bar is the case Foo.Bar and becomes <PREFIX>.Foo.Bar, run from the file's folder as
# `python -m unittest -v <module>.FooTests.test_Bar`.
#
#   qv_add_python_tests(PREFIX <prefix> FILE <path.py> [GROUP <group>] [ONLY <Foo.Bar>...]
#                       [FIXTURE <fixture> FOR <Foo.Bar>...]
#                       [ENVIRONMENT VAR=value...] [PROPERTIES <property> <value>...])
#
# GROUP names every test <PREFIX>.<group>.Bar instead, whatever its class. ONLY registers just the
# cases it names. FIXTURE ... FOR makes the cases named after FOR require the CTest fixture
# (FIXTURES_REQUIRED), and no other. ENVIRONMENT and PROPERTIES apply to every test. A name in
# ONLY or FOR that is no case of the file stops the configuration, so that a renamed case is
# never left out or run without its fixture unseen.
function(qv_add_python_tests)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX;FILE;GROUP;FIXTURE" "ONLY;FOR;ENVIRONMENT;PROPERTIES")
    if(arg_FOR AND NOT arg_FIXTURE)
        message(FATAL_ERROR "qv_add_python_tests: FOR names the cases of a FIXTURE")
    endif()
    get_filename_component(module ${arg_FILE} NAME_WE)
    get_filename_component(folder ${arg_FILE} DIRECTORY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_FILE})
    execute_process(
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/ListPythonTests.py ${arg_FILE}
        OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot list the test cases of ${arg_FILE}")
    endif()
    string(REPLACE "\n" ";" lines "${listing}")
    set(found)
    foreach(line IN LISTS lines)
        if(line STREQUAL "")
            continue()
        endif()
        string(REPLACE " " ";" parts "${line}")
        list(GET parts 0 class)
        list(GET parts 1 method)
        string(REGEX REPLACE "Tests$" "" group "${class}")
        string(REGEX REPLACE "^test_" "" case "${method}")
        set(key ${group}.${case})
        list(APPEND found ${key})
        if(arg_ONLY AND NOT key IN_LIST arg_ONLY)
            continue()
        endif()
        if(arg_GROUP)
            set(group ${arg_GROUP})
        endif()
        set(test ${arg_PREFIX}.${group}.${case})
        add_test(NAME ${test}
            COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}.${class}.${method}
            WORKING_DIRECTORY ${folder})
        set_property(TEST ${test} PROPERTY ENVIRONMENT ${arg_ENVIRONMENT})
        if(arg_PROPERTIES)
            set_tests_properties(${test} PROPERTIES ${arg_PROPERTIES})
        endif()
        if(key IN_LIST arg_FOR)
            set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${arg_FIXTURE})
        endif()
    endforeach()
    if(NOT found)
        message(FATAL_ERROR "${arg_FILE} holds no test case")
    endif()
    foreach(name IN LISTS arg_ONLY arg_FOR)
        if(NOT name IN_LIST found)
            message(FATAL_ERROR "${name} is no test case of ${arg_FILE}")
        endif()
    endforeach()
endfunction()
