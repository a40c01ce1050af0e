# `cpack -G DEB` in a build folder (scripts/package does it for the release build and checks the result
# with lintian) makes the two Debian packages a Linux administrator expects:
#   autoupdate          the client, for sites: the program, its man pages autoupdate(1) and
#                       autoupdate.ini(5), the samples of autoupdate.ini and Davazire.inf, an example
#                       systemd service and timer, the README
#   autoupdate-publish  the vendor's publisher and the settings tool, with autoupdate-publish(1); the
#                       signing tool has no business on a site
# Each has its copyright file and changelog. The man pages are made from README.md by scripts/man-pages.

set(AUTOUPDATE_MAINTAINER "autoupdate maintainers <maintainers@autoupdate.example.org>"
    CACHE STRING "The Maintainer of the Debian packages: a name and a mail address that answers")

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(AUTOUPDATE_GZIP gzip REQUIRED)

set(au_man ${PROJECT_BINARY_DIR}/man)
set(au_man_pages autoupdate.1 autoupdate.ini.5 autoupdate-publish.1)
set(au_man_sources)
set(au_man_outputs)
foreach(page IN LISTS au_man_pages)
    list(APPEND au_man_sources ${PROJECT_SOURCE_DIR}/docs/man/${page}.md)
    list(APPEND au_man_outputs ${au_man}/${page} ${au_man}/${page}.gz)
endforeach()
# gzip -n: no name or time in the header, so that two builds of one tree give the same package.
add_custom_command(OUTPUT ${au_man_outputs} ${au_man}/changelog.gz
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/man-pages ${au_man} ${PROJECT_VERSION} >/dev/null
    COMMAND ${AUTOUPDATE_GZIP} -9nf -k ${au_man}/autoupdate.1 ${au_man}/autoupdate.ini.5 ${au_man}/autoupdate-publish.1
    COMMAND ${AUTOUPDATE_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${au_man}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/man-pages ${PROJECT_SOURCE_DIR}/README.md ${au_man_sources}
            ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
    COMMENT "Making the man pages from README.md"
    VERBATIM)
add_custom_target(autoupdate_man_pages ALL DEPENDS ${au_man_outputs} ${au_man}/changelog.gz)
# A second name of the publisher's page for the settings tool it describes too.
file(MAKE_DIRECTORY ${au_man})
file(CREATE_LINK autoupdate-publish.1.gz ${au_man}/autoupdate-tool.1.gz SYMBOLIC)

# The client.
set(au_client_doc share/doc/autoupdate)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
              ${au_man}/changelog.gz
        DESTINATION ${au_client_doc} COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/autoupdate.ini ${PROJECT_SOURCE_DIR}/packaging/Davazire.inf
              ${PROJECT_SOURCE_DIR}/packaging/systemd/autoupdate-update.service
              ${PROJECT_SOURCE_DIR}/packaging/systemd/autoupdate-update.timer
        DESTINATION ${au_client_doc}/examples COMPONENT client)
install(FILES ${au_man}/autoupdate.1.gz DESTINATION share/man/man1 COMPONENT client)
install(FILES ${au_man}/autoupdate.ini.5.gz DESTINATION share/man/man5 COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/autoupdate DESTINATION share/lintian/overrides
        COMPONENT client)

# The publisher.
set(au_publish_doc share/doc/autoupdate-publish)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${au_man}/changelog.gz
        DESTINATION ${au_publish_doc} COMPONENT publish)
install(FILES ${au_man}/autoupdate-publish.1.gz ${au_man}/autoupdate-tool.1.gz DESTINATION share/man/man1
        COMPONENT publish)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/autoupdate-publish DESTINATION share/lintian/overrides
        COMPONENT publish)

# Each description: the synopsis on its first line, then the long description (an empty line between
# paragraphs), as CPack lays them out in the control file.
set(CPACK_GENERATOR DEB)
# CPack puts this before a description that has its own synopsis, unless it is CPack's own default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client publish)
set(CPACK_PACKAGE_NAME autoupdate)
set(CPACK_PACKAGE_VENDOR "autoupdate developers")
set(CPACK_PACKAGE_CONTACT "${AUTOUPDATE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${AUTOUPDATE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the system libraries the programs need (Qt 6, OpenSSL 3, the MariaDB client).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME autoupdate)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION admin)
# Loaded at run time, so no library dependency names it: a font with Chinese glyphs for the window.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "fonts-wqy-zenhei | fonts-noto-cjk")
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "signed updates of a database-backed business application from FTP
autoupdate keeps an installation of a business application that keeps its
data in MySQL or MariaDB up to date. It logs into the application's FTP
update server (in clear or over TLS), shows the installed and the offered
versions, downloads what changed, checks every file against the publisher's
minisign signature, runs the database update scripts once, each with its
row in version_log, installs the files as one transaction and starts the
application again.

It runs as a window for the application's staff, or from cron or a systemd
timer without one (--update, --quiet), audits and repairs an installation
against its signed release (--verify, --repair), and never lets root run or
change what another user could have changed.")

set(CPACK_DEBIAN_PUBLISH_PACKAGE_NAME autoupdate-publish)
set(CPACK_DEBIAN_PUBLISH_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PUBLISH_PACKAGE_SUGGESTS "minisign")
set(CPACK_DEBIAN_PUBLISH_DESCRIPTION
    "publisher of signed releases for autoupdate
autoupdate-publish lays out a release of a business application in the
folder layout its update server serves, makes zstd patches from earlier
versions, signs the release with a minisign key and uploads it over FTP or
FTPS so that no site ever sees half of it. autoupdate-tool scrambles and
descrambles the values of the application's settings files.

This package is for the vendor's people who publish updates; the sites need
only the autoupdate package.")
include(CPack)
