# An outcome or result that nobody reads is an error in every build of every target, whatever KESTRUNE_WERROR
# says: a failure dropped unseen would be reported as success.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Werror=unused-result>)
endif()

# Warnings for the project's own targets; KESTRUNE_WERROR turns them into errors (the CI build does).
function(kestrune_set_warnings target)
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                                 -Wcast-align -Woverloaded-virtual -Wformat=2)
        if(KESTRUNE_WERROR)
            target_compile_options(${target} PRIVATE -Werror)
        endif()
    endif()
endfunction()
