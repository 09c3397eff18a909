# The Windows executables keep only the functions they reach, unwind data included. GNU ld's default script
# for 64-bit Windows keeps every function's unwind entry, and the entry keeps its function, so --gc-sections
# alone drops almost nothing from the static Qt and C++ runtime (about a fifth of the installer's bytes).
# cmake/link-reached.py, the link launcher of every C++ executable here, links until the unwind entries it
# keeps are exactly those of the functions kept (four links, a few seconds), checks that every kept function
# has its entry, and fails the build where the rule no longer applies rather than giving a larger file. The
# test programs are linked the same way, so the whole Windows suite runs on code linked by this rule.
if(NOT MINGW)
    return()
endif()
set(CMAKE_CXX_LINKER_LAUNCHER "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/link-reached.py")
