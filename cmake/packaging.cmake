# The Debian package: in the build folder, cpack -G DEB makes ombrix_<version>_<architecture>.deb
# from what cmake --install puts in place, with the dependencies that dpkg-shlibdeps finds for
# the built program.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ombrix)
set(CPACK_PACKAGE_VENDOR "Ombrix developers")
set(CPACK_PACKAGE_CONTACT "Ombrix developers <ombrix@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy what can still be read of a damaged file or disk")
# Debian shows the description as it is broken into lines here.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Ombrix copies a damaged file block by block, each block read at its own"
    "offset. A block that cannot be read is counted and written as zeros, so"
    "everything after it keeps its offset and a video or archive stays usable"
    "around the damage. Its window shows the current block, a percentage bar"
    "and the number of blocks that failed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Ombrix is under the MIT licence (LICENSE), which goes with the libraries it links, The Sleuth
# Kit's CPL and IPL among them; Debian looks for it as the package's copyright file.
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_LICENSE MIT)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION share/doc/ombrix RENAME copyright)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# cpack packages what was built, and builds nothing itself: build first (the README says how).
# Else it would build every target, tests included, and the package test would start a build
# in the middle of a test run.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
