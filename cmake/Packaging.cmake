# `cpack -G DEB` in a build folder (scripts/package does it for the release build) makes a Debian
# package of the three programs, a commented sample autoupdate.ini and the README.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/autoupdate.ini DESTINATION share/doc/autoupdate/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/autoupdate)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME autoupdate)
set(CPACK_PACKAGE_VENDOR "autoupdate developers")
set(CPACK_PACKAGE_CONTACT "autoupdate developers <autoupdate@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Auto-update client of a database-backed business application")
set(CPACK_PACKAGE_DESCRIPTION
    "Checks the product's FTP update server, downloads the offered files, verifies them against the\
 publisher's signed digest list, runs the database update scripts, installs the files and starts\
 the product. With autoupdate-tool for the settings and autoupdate-publish for the publishers.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps finds the system libraries the programs need (Qt 6, OpenSSL 3, the MariaDB client).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so no library dependency names it: a font with Chinese glyphs for the window.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-zenhei | fonts-noto-cjk")
set(CPACK_STRIP_FILES ON)
include(CPack)
