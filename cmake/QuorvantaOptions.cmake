# Warnings for the project's own code, and the sanitizer / fuzzer switches.

function(quorvanta_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-unused-parameter)
endfunction()

if(QUORVANTA_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(QUORVANTA_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT QUORVANTA_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QUORVANTA_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(QUORVANTA_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "QUORVANTA_FUZZ needs clang (CC=clang CXX=clang++)")
    endif()
    # Instrument everything; the fuzz targets add -fsanitize=fuzzer at link time. Undefined
    # behaviour aborts, so that libFuzzer keeps the input and the run fails.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# quorvanta_library(<name> SOURCES <glob patterns...> [DEPS <targets...>])
# A static library from the files that match; nothing is made while none exist yet,
# so that a folder can grow file by file.
function(quorvanta_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    set(files)
    foreach(pattern IN LISTS ARG_SOURCES)
        file(GLOB matched CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
        list(APPEND files ${matched})
    endforeach()
    list(REMOVE_DUPLICATES files)
    if(NOT files)
        return()
    endif()
    add_library(${name} STATIC ${files})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    quorvanta_warnings(${name})
endfunction()
