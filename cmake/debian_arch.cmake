# HALVO_DEB_ARCH: the Debian architecture the build's code runs on (the
# target of a cross build, this machine otherwise), for the package's
# Architecture field and for the hardening flags dpkg-buildflags gives it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(HALVO_DEB_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(HALVO_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(HALVO_DEB_ARCH armhf)
else()
  message(FATAL_ERROR "no Debian architecture known for processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()
