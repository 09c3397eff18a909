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

# The panel's own picture at every size Windows asks for, 16 to 256 pixels. The picture is pixel art, so it
# is scaled without blur; the 256-pixel image is kept as a PNG, in 8-bit RGBA, and without time stamps.
find_program(KESTRUNE_CONVERT NAMES convert REQUIRED DOC "ImageMagick's convert, which makes the icon")
set(KESTRUNE_ICON_SOURCE "${PROJECT_SOURCE_DIR}/resources/Install/Install/TavrelPlugins8801/img/icon-normal.png")
set(KESTRUNE_ICON "${PROJECT_BINARY_DIR}/kestrune.ico")
set(KESTRUNE_ICON_ID 101)
add_custom_command(
    OUTPUT "${KESTRUNE_ICON}"
    COMMAND "${KESTRUNE_CONVERT}" "${KESTRUNE_ICON_SOURCE}" -filter Point -define png:format=png32
            -define icon:auto-resize=256,128,64,48,32,24,16 -define png:exclude-chunks=date,time
            "${KESTRUNE_ICON}"
    DEPENDS "${KESTRUNE_ICON_SOURCE}"
    COMMENT "Making the icon kestrune.ico"
    VERBATIM)
add_custom_target(kestrune_windows_resources DEPENDS "${KESTRUNE_ICON}")

configure_file("${PROJECT_SOURCE_DIR}/app/kestrune.rc.in" "${PROJECT_BINARY_DIR}/kestrune.rc" @ONLY)
target_sources(kestrune PRIVATE "${PROJECT_BINARY_DIR}/kestrune.rc")
add_dependencies(kestrune kestrune_windows_resources)
set_property(SOURCE "${PROJECT_BINARY_DIR}/kestrune.rc" APPEND PROPERTY OBJECT_DEPENDS "${KESTRUNE_MANIFEST}"
                                                                                      "${KESTRUNE_ICON}")
# --- End of the resources.
