# Builds the target that drops an Outcome and a Result, and passes only when the compiler refused it for exactly
# that: a build that succeeds, or fails for another reason, proves nothing.
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD}" --target ignored_result
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
    message(FATAL_ERROR "An ignored Outcome and Result compiled:\n${output}")
endif()
foreach(type Outcome Result)
    if(NOT output MATCHES "${type}[^\n]*nodiscard|nodiscard[^\n]*${type}")
        message(FATAL_ERROR "The compiler did not refuse the ignored ${type}:\n${output}")
    endif()
endforeach()
