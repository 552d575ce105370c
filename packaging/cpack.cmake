# The Debian package: `cpack -G DEB` in a build directory makes
# zarv_VERSION_ARCH.deb with everything that `cmake --install` installs, under
# /usr. A native package: its version is the project's, without a Debian
# revision. Depends names the programs zarv runs, and libedit2, libcurl4 and
# libsystemd0, which zarv loads only when the dialogue is edited or an alert
# is sent (so dpkg-shlibdeps can't see them);
# dpkg-shlibdeps adds the packages of the shared libraries that the binary
# links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZARV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "register dedicated racing-simulator servers and run them by name")
set(CPACK_PACKAGE_DESCRIPTION
    "zarv (Karvelo) registers instances of a racing simulator's dedicated server
(acServer) under names, then starts, stops, inspects and follows the logs of
each one by name, either as an instance of a systemd template unit or as a
process it starts directly. Its messages are in Japanese.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "sudo, systemd, procps, libedit2, libcurl4, libsystemd0")
# logrotate rotates direct servers' logs with the package's rule; a mail
# server's sendmail carries mail alerts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion, logrotate")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-mta | mail-transport-agent")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ZARV_CONFFILES})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
