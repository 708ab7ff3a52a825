# Installation beyond the programs (manual pages, completion, AppStream data,
# Debian documents) and the Debian package: `cpack -G DEB` in the build folder
# makes kelm_<version>_<arch>.deb.
include(GNUInstallDirs)

set(KELM_SCREENSHOT_URL "https://kelmora.example.com/kelm/screenshots"
    CACHE STRING "Address under which the pictures of app/data/screenshots are published")

set(_kelm_data "${PROJECT_SOURCE_DIR}/app/data")
set(_kelm_staged "${CMAKE_BINARY_DIR}/package-data")
file(MAKE_DIRECTORY "${_kelm_staged}")

# Manual pages and the changelog go in gzipped as Debian wants them: best
# compression, no file name or time stamp inside.
find_program(KELM_GZIP gzip REQUIRED)
set(_kelm_gzipped)
foreach(_source man/kelm-cli.1 man/kelm.1 changelog)
  get_filename_component(_name "${_source}" NAME)
  add_custom_command(OUTPUT "${_kelm_staged}/${_name}.gz"
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" "${KELM_GZIP}" "${_kelm_data}/${_source}" "${_kelm_staged}/${_name}.gz"
    DEPENDS "${_kelm_data}/${_source}" VERBATIM)
  list(APPEND _kelm_gzipped "${_kelm_staged}/${_name}.gz")
endforeach()
add_custom_target(kelm_package_data ALL DEPENDS ${_kelm_gzipped})

install(FILES "${_kelm_staged}/kelm-cli.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${_kelm_data}/kelm-cli.bash-completion"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kelm-cli)
install(FILES "${_kelm_data}/copyright" "${_kelm_staged}/changelog.gz"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelm)
if(TARGET kelm)
  configure_file("${_kelm_data}/com.kelmora.kelm.metainfo.xml.in"
                 "${_kelm_staged}/com.kelmora.kelm.metainfo.xml" @ONLY)
  install(FILES "${_kelm_staged}/kelm.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES "${_kelm_staged}/com.kelmora.kelm.metainfo.xml" DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelm)
set(CPACK_PACKAGE_VENDOR Kelmora)
set(CPACK_PACKAGE_CONTACT "Kelmora <packages@kelmora.example.com>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries from what the programs really link, plus the program they run.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ffmpeg)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "turn MP4 files into protected HLS packages
KELM cuts each MP4 file with FFmpeg into MPEG-TS segments without
re-encoding, encrypts every segment with AES-256-GCM under a key built at
run time, and writes into the playlist one extra line that carries a sealed
configuration: the web domains allowed to play the video, an optional
playback window and job information. A compatible web player enforces it.
.
The package holds the window program kelm and the headless kelm-cli, which
also reads a package back and checks every seal.")
include(CPack)

add_subdirectory("${PROJECT_SOURCE_DIR}/app/tests/package" "${CMAKE_BINARY_DIR}/package_tests")
