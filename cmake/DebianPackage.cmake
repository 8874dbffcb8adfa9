# The Debian package: `cpack -G DEB` in the build folder makes monitor-server_<version>_amd64.deb.
#
#   /usr/bin/monitor-server, /usr/bin/monitor-load
#   /lib/systemd/system/monitor-server.service   runs as the system user monitor-server, which the
#                                                package creates, with the base directory
#                                                /var/lib/monitor-server
#   /etc/monitor-server/config.yaml              the example settings, a conffile; the base
#                                                directory's config.yaml links to it
#   /var/log/monitor-server                      the base directory's logs folder links to it
#   /usr/share/monitor-server/schema.sql         the tables, for psql -f
# The maintainer scripts are in packaging/debian.
set(debian_dir ${CMAKE_SOURCE_DIR}/packaging/debian)
set(doc_dir share/doc/monitor-server)

install(TARGETS monitor-server monitor-load RUNTIME DESTINATION bin)
install(FILES ${debian_dir}/monitor-server.service DESTINATION /lib/systemd/system)
install(FILES ${debian_dir}/config.yaml DESTINATION /etc/monitor-server)
install(FILES ${CMAKE_SOURCE_DIR}/db/schema.sql DESTINATION share/monitor-server)

# Debian wants the changelog compressed, and reproducibly (no name, no time in the gzip header).
configure_file(${debian_dir}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/packaging/changelog
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${debian_dir}/copyright
              ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${doc_dir})
# The operator's pages, where the README's links find them.
install(FILES ${CMAKE_SOURCE_DIR}/docs/installing.md ${CMAKE_SOURCE_DIR}/docs/configuration.md
              ${CMAKE_SOURCE_DIR}/docs/operations.md ${CMAKE_SOURCE_DIR}/docs/metrics.md
        DESTINATION ${doc_dir}/docs)

# Installing builds only what it installs: the programs (scripts/test-package builds them first).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME monitor-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "monitor-server maintainers <maintainers@users.noreply.c-seed-e02d7492.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "monitoring collection server, gRPC over mutual TLS into PostgreSQL")
# The long description only: CPack puts the summary above it.
set(CPACK_PACKAGE_DESCRIPTION
    "Agents on many hosts push system information, alarms, CPU and load, memory,
 disk and network reports to the server over mutually authenticated TLS; the
 server answers at once and writes each report as rows of a PostgreSQL
 database. monitor-load is the agent side, for trying and loading a server.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${debian_dir}/conffiles ${debian_dir}/postinst ${debian_dir}/prerm ${debian_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
