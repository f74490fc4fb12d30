# The RPM package, for Fedora and the other RPM distributions: CPack's RPM
# generator on the same install rules as the .deb (`./dev package rpm`
# configures the tree with Fedora's places for zsh completion and licences,
# and with {fmt} compiled in, as those distributions ship another soname of
# it). rpmbuild generates Requires from the libraries the binary links.
set(CPACK_RPM_PACKAGE_NAME tarvel-link)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# Installed where it was built for, never moved (no Prefix: in the header).
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
# rpm drops its default group "Unspecified"; rpmlint wants one.
set(CPACK_RPM_PACKAGE_GROUP Productivity/Networking/Other)
set(CPACK_RPM_PACKAGE_URL ${TARVEL_SITE_URL})
set(CPACK_RPM_PACKAGE_SUMMARY "Download MyChron kart sessions over Wi-Fi for the Tarvel web app")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${TARVEL_DESCRIPTION_1}\n\n${TARVEL_DESCRIPTION_2}")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_PACKAGE_AUTOPROV OFF)
# What it starts when present, as the .deb recommends and suggests them.
set(CPACK_RPM_PACKAGE_SUGGESTS "xdg-utils, zenity")
configure_file(${CMAKE_CURRENT_LIST_DIR}/rpm-changelog.in ${PROJECT_BINARY_DIR}/rpm-changelog @ONLY)
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/rpm-changelog)
# The folders that other packages own (the filesystem package, the icon
# theme, the shells): the package owns only its own doc and licence folders.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/lib /usr/lib/systemd /usr/lib/systemd/user
    /usr/share/applications /usr/share/metainfo /usr/share/licenses
    /usr/share/man /usr/share/man/man1
    /usr/share/bash-completion /usr/share/bash-completion/completions
    /usr/share/zsh /usr/share/zsh/site-functions
    /usr/share/icons /usr/share/icons/hicolor
    /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark
    /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/locale)
foreach(lang ${TARVEL_LANGUAGES})
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/locale/${lang}
       /usr/share/locale/${lang}/LC_MESSAGES)
endforeach()
foreach(size 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256 scalable)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       /usr/share/icons/hicolor/${size} /usr/share/icons/hicolor/${size}/apps)
endforeach()
# The licence and the guides are marked as such (rpm marks the manual page
# by its folder). The guides stay compressed as in the .deb, since --help and
# the manual page name the guide's installed file.
set(CPACK_RPM_USER_FILELIST
    "%license /usr/share/licenses/tarvel-link/LICENSE"
    "%doc /usr/share/doc/tarvel-link/README.md.gz"
    "%doc /usr/share/doc/tarvel-link/MYCHRON_WIFI.md.gz")
# Each catalog is marked with its language, so that rpm can leave out the
# languages a system does not install.
foreach(lang ${TARVEL_LANGUAGES})
  list(APPEND CPACK_RPM_USER_FILELIST "%lang(${lang}) /usr/share/locale/${lang}/LC_MESSAGES/tarvel-link.mo")
endforeach()
# Every run of the same tree gives the same package.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define source_date_epoch_from_changelog 1
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost tarvel.build
%define packager ${TARVEL_MAINTAINER}")
