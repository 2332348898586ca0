# The Debian package of the agent, made by cpack from a configured build
# directory (scripts/package): the executable, its systemd unit, the
# environment file and the maintainer scripts from packaging/.
#
# The version is the agent's own (HALVO_VERSION from version.cmake, one
# "git describe") in Debian's form, so that later builds sort higher:
#   v1.2.3                 -> 1.2.3
#   v1.2.3-5-gabc1234      -> 1.2.3+5.gabc1234
#   v1.2.3-rc1             -> 1.2.3~rc1     (sorts before 1.2.3)
#   v0.0.0-183-gabc1234    -> 0.0.0+183.gabc1234   (no release tag yet)
# with ".dirty" appended after "+" for a build from a changed working tree.

set(HALVO_PACKAGE_MAINTAINER "halvo-agent maintainers <maintainers@halvo-agent.invalid>"
  CACHE STRING "Maintainer field of the Debian package")

set(_describe "${HALVO_VERSION}")
set(_suffix "")
set(_dirty "")
if(_describe MATCHES "^(.*)-dirty$")
  set(_describe "${CMAKE_MATCH_1}")
  set(_dirty "dirty")
endif()
if(_describe MATCHES "^v([0-9][0-9A-Za-z.~-]*)-([0-9]+)-g([0-9a-f]+)$")
  set(_base "${CMAKE_MATCH_1}")
  set(_suffix "${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
elseif(_describe MATCHES "^v([0-9][0-9A-Za-z.~-]*)$")
  set(_base "${CMAKE_MATCH_1}")
else()
  message(FATAL_ERROR "version ${HALVO_VERSION} has no Debian form")
endif()
# A hyphen would start a Debian revision; a pre-release sorts before its release.
string(REPLACE "-" "~" _base "${_base}")
if(_dirty)
  if(_suffix)
    string(APPEND _suffix ".${_dirty}")
  else()
    set(_suffix "${_dirty}")
  endif()
endif()
if(_suffix)
  set(HALVO_DEB_VERSION "${_base}+${_suffix}")
else()
  set(HALVO_DEB_VERSION "${_base}")
endif()

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_doc /usr/share/doc/halvo-agent)

install(TARGETS halvo-agent RUNTIME DESTINATION /usr/bin)
install(FILES ${_pkg}/halvo-agent.service DESTINATION /lib/systemd/system)
# The environment file carries the token: readable by root only.
install(FILES ${_pkg}/env DESTINATION /etc/halvo-agent PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${_pkg}/copyright DESTINATION ${_doc})
install(FILES ${_pkg}/lintian-overrides DESTINATION /usr/share/lintian/overrides RENAME halvo-agent)

# Debian wants a compressed changelog whose newest entry names the
# package's version; a native package has this one entry.
set(HALVO_DEB_SOURCE "git ${HALVO_VERSION}")
if(HALVO_VERSION STREQUAL "v0.0.0-unknown")
  set(HALVO_DEB_SOURCE "an unversioned source tree")
endif()
string(TIMESTAMP HALVO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${_pkg}/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/changelog
  RESULT_VARIABLE _gzip)
if(NOT _gzip EQUAL 0)
  message(FATAL_ERROR "gzip of the package changelog failed")
endif()
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${_doc})

# cpack must not build everything (tests, tools) first: scripts/package
# builds the one target the package holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvo-agent)
set(CPACK_PACKAGE_VERSION "${HALVO_DEB_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host agent managed by a remote control plane")
set(CPACK_PACKAGE_DESCRIPTION "halvo-agent runs once per server, dials out to a control plane over one
WebSocket and lets it manage the host: Docker containers, Compose
projects, systemd units, supervised processes and plugin runtimes, with
their logs and metrics, terminals, files and self-update.
.
Configure it in /etc/halvo-agent/env, then restart the service.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The architecture the agent was built for, in Debian's naming; a cross
# build (cmake/toolchains/) packages for its target, not for this machine.
include(cmake/debian_arch.cmake)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${HALVO_DEB_ARCH}" CACHE STRING "Architecture field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Archives load libarchive with dlopen on first use, which the library
# scan cannot see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libarchive13")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_pkg}/conffiles ${_pkg}/postinst ${_pkg}/prerm ${_pkg}/postrm ${_pkg}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
