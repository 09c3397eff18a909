# The Windows executable: one self-contained file (Qt and the C/C++ runtime linked in) with its manifest
# and version information as resources.

# --- Resources: manifest, icon and version information, all from project(VERSION) and one description.
# The description is the window's title, so that the elevation prompt and Explorer name the program as its
# window does.
set(KESTRUNE_DESCRIPTION "Tavrelillustrator(AI)插件安装程序")
set(KESTRUNE_PRODUCT "Kestrune")
set(KESTRUNE_COMPANY "Tavrel")
set(KESTRUNE_COPYRIGHT "© 2026 Tavrel")
set(KESTRUNE_FILE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(KESTRUNE_MANIFEST "${PROJECT_BINARY_DIR}/kestrune.manifest")
configure_file("${PROJECT_SOURCE_DIR}/app/kestrune.manifest.in" "${KESTRUNE_MANIFEST}" @ONLY)

# The panel's own picture at every size Windows asks for, 16 to 256 pixels, checked in (scripts/make-icon makes
# it) so that the executable's bytes do not depend on the version of ImageMagick.
set(KESTRUNE_ICON "${PROJECT_SOURCE_DIR}/app/kestrune.ico")
set(KESTRUNE_ICON_ID 101)
add_custom_target(kestrune_windows_resources DEPENDS "${KESTRUNE_ICON}")

configure_file("${PROJECT_SOURCE_DIR}/app/kestrune.rc.in" "${PROJECT_BINARY_DIR}/kestrune.rc" @ONLY)
target_sources(kestrune PRIVATE "${PROJECT_BINARY_DIR}/kestrune.rc")
add_dependencies(kestrune kestrune_windows_resources)
set_property(SOURCE "${PROJECT_BINARY_DIR}/kestrune.rc" APPEND PROPERTY OBJECT_DEPENDS "${KESTRUNE_MANIFEST}"
                                                                                      "${KESTRUNE_ICON}")
# --- End of the resources.

# Libraries and Qt folders that users could plant. The import table names only libraries that Windows serves
# from its known libraries (never from the executable's folder); the others that Qt calls are delay-loaded
# through import libraries made from cmake/delayload/*.def (exactly the functions used), and
# app/librarysearch_win.cpp loads them from the system folder and, before anything else runs, limits the
# search of every library loaded by name to the system folder. tests/check-windows-exe keeps the import
# table to that list.
set(kestrune_delayloaded dwmapi netapi32 userenv uxtheme version winmm wtsapi32)
if(CMAKE_DLLTOOL)
    set(kestrune_dlltool "${CMAKE_DLLTOOL}")
else()
    find_program(kestrune_dlltool NAMES x86_64-w64-mingw32-dlltool dlltool)
endif()
if(NOT kestrune_dlltool)
    message(FATAL_ERROR "dlltool (binutils-mingw-w64) is needed for the delay-load libraries")
endif()
set(kestrune_delay_libs)
set(kestrune_delay_link)
foreach(dll IN LISTS kestrune_delayloaded)
    set(def "${PROJECT_SOURCE_DIR}/cmake/delayload/${dll}.def")
    set(lib "${PROJECT_BINARY_DIR}/delayload/lib${dll}-delay.a")
    add_custom_command(
        OUTPUT "${lib}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/delayload"
        # A fixed prefix for the archive's member names, which dlltool otherwise makes from the output's path.
        COMMAND "${kestrune_dlltool}" --input-def "${def}" --dllname "${dll}.dll" --output-delaylib "${lib}"
                --temp-prefix "${dll}_delay"
        DEPENDS "${def}"
        COMMENT "Delay-load library for ${dll}.dll"
        VERBATIM)
    list(APPEND kestrune_delay_libs "${lib}")
    list(APPEND kestrune_delay_link "delayload/lib${dll}-delay.a")
endforeach()
add_custom_target(kestrune_delay_libs DEPENDS ${kestrune_delay_libs})
add_dependencies(kestrune kestrune_delay_libs)
# Whole archives, so that these define the functions before the system's import libraries, which Qt's link
# interface names, are searched.
# Named relative to the build folder, where the link runs: the linker orders the import tables by the paths of
# the archives they come from, so the build folder's path would decide that order (cmake/Reproducible.cmake).
target_link_options(kestrune PRIVATE -Wl,--whole-archive ${kestrune_delay_link} -Wl,--no-whole-archive)
set_property(TARGET kestrune APPEND PROPERTY LINK_DEPENDS ${kestrune_delay_libs})
# The search limit is a static constructor: its object goes into every executable that links the core library
# (the installer and the tests), or the linker would drop it from the archive.
add_library(kestrune_librarysearch OBJECT "${PROJECT_SOURCE_DIR}/app/librarysearch_win.cpp"
                                          "${PROJECT_SOURCE_DIR}/app/librarysearch.h")
target_include_directories(kestrune_librarysearch PRIVATE "${PROJECT_SOURCE_DIR}")
kestrune_set_warnings(kestrune_librarysearch)
# Qt looks for its logging rules in configuration folders that users can create; app/configlookup_win.cpp
# answers that lookup with nothing. The call is from inside Qt's static library, so only the linker can
# redirect it; like the search limit, it goes into every executable that links the core library.
set(kestrune_locate _ZN14QStandardPaths6locateENS_16StandardLocationERK7QString6QFlagsINS_12LocateOptionEE)
add_library(kestrune_configlookup OBJECT "${PROJECT_SOURCE_DIR}/app/configlookup_win.cpp")
target_link_libraries(kestrune_configlookup PRIVATE Qt5::Core)
kestrune_set_warnings(kestrune_configlookup)
add_library(kestrune_early_objects INTERFACE)
target_link_libraries(kestrune_early_objects INTERFACE
    kestrune_librarysearch $<TARGET_OBJECTS:kestrune_librarysearch>
    kestrune_configlookup $<TARGET_OBJECTS:kestrune_configlookup>)
target_link_libraries(kestrune_core PRIVATE kestrune_early_objects)
target_link_options(kestrune_core INTERFACE "-Wl,--wrap=${kestrune_locate}")
# The window shows no pictures but PNGs, which QtGui reads itself: no image format plugin.
qt5_import_plugins(kestrune EXCLUDE_BY_TYPE imageformats)
# Qt's folders inside the executable's resources (app/qt.conf says why).
target_sources(kestrune PRIVATE "${PROJECT_SOURCE_DIR}/app/qtconf.qrc")
# Every program that links the core library is linked again when the link rule changes (cmake/LinkReached.cmake).
set_property(TARGET kestrune_core APPEND PROPERTY INTERFACE_LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/link-reached.py")
