# The Debian package: cpack -G DEB in the build folder gives brivel_<version>_<arch>.deb. Its
# dependencies on shared libraries are found by dpkg-shlibdeps (package dpkg-dev) from the
# program as linked, so a library linked in later is declared without a change here.
set(CPACK_PACKAGE_NAME brivel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unattended POP3 mail fetcher")
set(CPACK_PACKAGE_CONTACT "Brivel developers <brivel@example.org>" CACHE STRING "Maintainer of the package")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pppd dials the dial-up entries of a job (option g); without it no job may ask to dial.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ppp")
# Lines of the extended description stay within 80 columns.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Brivel signs in to POP3 mailboxes, fetches every message and stores its\n\
decoded text and its attachments as files, indexed in headers.ini, each\n\
message once. It never asks anything: failures are numbered log lines and\n\
lines on stderr, the outcome is OK or FAIL in a result file and in the exit\n\
status, and a watchdog ends a run whose server falls silent. Made to be run\n\
from cron and systemd timers; a systemd user service and timer are included.")
include(CPack)
