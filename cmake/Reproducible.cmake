# The Windows executable is the same, byte for byte, from every build of one commit: whatever the folders of
# the source and the build, the clock, time zone, locale, umask or file times. Anyone can then build a
# release's commit and compare their kestrune.exe with the download (README.md, "Checking a download").
if(NOT MINGW)
    return()
endif()
# No link time in the PE header; the header's checksum, which covers it, is then fixed too.
add_link_options(-Wl,--no-insert-timestamp)
# No folder of the source or the build in what the compiler writes (__FILE__ in our code and in the code
# that moc, uic and rcc generate, and the debugging information of a build that keeps it). The build folder
# comes last: GCC takes the last matching map, and the build folder may be inside the source.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.>"
                    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}=.>")
# The linker orders the import tables by the names of the archives and members they come from; the delay-load
# libraries (cmake/WindowsExecutable.cmake) are therefore named relative to the build folder, with fixed member
# names.
# rcc's format version 1 stores no modification times of the files it packs (versions 2 and 3 do).
set(CMAKE_AUTORCC_OPTIONS --format-version 1)
