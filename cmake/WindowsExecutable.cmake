# The Windows executable: one self-contained file (Qt and the C/C++ runtime linked in) with its manifest
# and version information as resources.
set(KESTRUNE_MANIFEST "${PROJECT_SOURCE_DIR}/app/kestrune.manifest")
configure_file("${PROJECT_SOURCE_DIR}/app/kestrune.rc.in" "${PROJECT_BINARY_DIR}/kestrune.rc" @ONLY)
target_sources(kestrune PRIVATE "${PROJECT_BINARY_DIR}/kestrune.rc")
set_property(SOURCE "${PROJECT_BINARY_DIR}/kestrune.rc" APPEND PROPERTY OBJECT_DEPENDS "${KESTRUNE_MANIFEST}")
