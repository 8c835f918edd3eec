# One CTest test per case of a Python unittest file, found in the file itself at configure time:
# a case added to the file is a test after the next build, with no list to keep. Class FooTests'
# test_Bar becomes <PREFIX>.Foo.Bar, run as `python -m unittest -v <module>.FooTests.test_Bar`.
#
#   qv_add_python_tests(PREFIX HostTool FILE <path.py> [ENVIRONMENT VAR=value...]
#                       [PROPERTIES <property> <value>...])
function(qv_add_python_tests)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX;FILE" "ENVIRONMENT;PROPERTIES")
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
    set(count 0)
    foreach(line IN LISTS lines)
        if(line STREQUAL "")
            continue()
        endif()
        string(REPLACE " " ";" parts "${line}")
        list(GET parts 0 class)
        list(GET parts 1 method)
        string(REGEX REPLACE "Tests$" "" group "${class}")
        string(REGEX REPLACE "^test_" "" case "${method}")
        add_test(NAME ${arg_PREFIX}.${group}.${case}
            COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}.${class}.${method}
            WORKING_DIRECTORY ${folder})
        set_property(TEST ${arg_PREFIX}.${group}.${case} PROPERTY ENVIRONMENT ${arg_ENVIRONMENT})
        if(arg_PROPERTIES)
            set_tests_properties(${arg_PREFIX}.${group}.${case} PROPERTIES ${arg_PROPERTIES})
        endif()
        math(EXPR count "${count} + 1")
    endforeach()
    if(count EQUAL 0)
        message(FATAL_ERROR "${arg_FILE} holds no test case")
    endif()
endfunction()
