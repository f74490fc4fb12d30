# The Debian package, made by CPack from the install rules: `./dev package`
# configures a release build with the distribution's hardening flags and runs
# cpack in it. Dependencies come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvel-link)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Tarvel)
set(CPACK_PACKAGE_CONTACT ${TARVEL_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download MyChron kart sessions over Wi-Fi for the Tarvel web app")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARVEL_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TARVEL_SITE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tray needs a session bus and speaks through a notification server; it
# opens files and web pages with xdg-open. Without them it runs on with less
# (no icon, log lines), so they are recommended, not required. Its yes/no
# questions take a notification's buttons, or zenity or kdialog where they
# are installed: those only suggested, as zenity alone pulls in a web engine.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "default-dbus-session-bus | dbus-session-bus, notification-daemon, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zenity | kdialog")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The extended description, two paragraphs (packaging/rpm/tarvel-link.spec
# carries the same); CPack puts the summary above it. Debian marks the empty
# line with a dot.
set(TARVEL_DESCRIPTION_1
"Tarvel Vero lets the Tarvel web app, running in the browser, download kart
sessions from an AiM MyChron 5 or 5S data logger over the logger's own Wi-Fi.
It sits in the panel as a bolt icon and answers the web page on 127.0.0.1
only, passing each session file on exactly as the logger sent it.")
set(TARVEL_DESCRIPTION_2
"It also saves every new session to Downloads > MyChron without ever
overwriting a file, runs a step-by-step connection check that writes a report
to send back, and lists or saves sessions from a terminal with the
tarvel-link command.")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${TARVEL_DESCRIPTION_1}\n.\n${TARVEL_DESCRIPTION_2}")
# Directories in the package get the usual 0755 whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Reproducible packages: cpack dates every member of the package by
# SOURCE_DATE_EPOCH, which is the release's date (the changelog's) unless the
# caller names another.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackReproducible.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${TARVEL_RELEASE_EPOCH})\nendif()\n")
include(CPack)
