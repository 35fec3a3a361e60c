# Installation layout and the Debian package (cpack -G DEB).
#   cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_BENCHMARKS=OFF
#   cmake --build build-pkg && (cd build-pkg && cpack -G DEB)
# gives build-pkg/kovra-rp_3.0.2_amd64.deb.

install(TARGETS kovra-rp kovra-post-install RUNTIME DESTINATION sbin)
install(TARGETS kovra-ctl RUNTIME DESTINATION bin)
# The platform scripts: the service finds them here, beside its program.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/linux.sh ${PROJECT_SOURCE_DIR}/scripts/bsd.sh
        DESTINATION lib/kovra/scripts)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kovra-rp.service ${PROJECT_SOURCE_DIR}/packaging/kovra-rp.socket
        DESTINATION /lib/systemd/system)
# What Debian policy asks of every package: its copyright and a changelog
# (gzipped with -9n: the build's time stays out of the file), and the
# lintian overrides, each with its reason (docs/PACKAGING.md).
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND sh -c "gzip -9n -c \"$0\" >\"$1\"" ${PROJECT_SOURCE_DIR}/packaging/changelog
          ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION share/doc/kovra-rp)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides
        RENAME kovra-rp)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovra-rp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Kovra maintainers <maintainers@kovra.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kovra VPN command service (privileged half of the desktop VPN client)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Runs as root, serves mutually authenticated task requests on 127.0.0.1:5006\nfrom members of the group kovra, checks OpenVPN profiles against a directive\nallow-list, and starts and supervises OpenVPN.")
set(CPACK_DEBIAN_FILE_NAME "kovra-rp_${PROJECT_VERSION}_amd64.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from dpkg-shlibdeps; OpenVPN and the tools the
# service runs are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openvpn, adduser, psmisc, procps, iproute2, libsystemd0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debian ships programs without their symbols (the build keeps them).
set(CPACK_STRIP_FILES ON)
include(CPack)
