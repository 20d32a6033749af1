# Installs the song library: libquarn.so.1 and libquarn.a, the public headers
# under include/quarn/, quarn.pc, quarn-static.pc and the CMake package (quarn::quarn, the
# shared library, and quarn::quarn_static).
include(CMakePackageConfigHelpers)

set(QUARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarn)
install(TARGETS quarn_shared quarn_static EXPORT quarnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/quarn/quarn.h include/quarn/quarn.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarn)
install(EXPORT quarnTargets NAMESPACE quarn:: DESTINATION ${QUARN_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quarnConfig.cmake.in
  ${CMAKE_BINARY_DIR}/quarnConfig.cmake INSTALL_DESTINATION ${QUARN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/quarnConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/quarnConfig.cmake ${CMAKE_BINARY_DIR}/quarnConfigVersion.cmake
  DESTINATION ${QUARN_CMAKE_DIR})

# pkg-config: quarn.pc links the shared library (`-lquarn` picks libquarn.so
# wherever both are installed, also with `--static`); quarn-static.pc names
# libquarn.a itself, with the C++ runtime it needs.
# The prefix is found from the file's own place, so `cmake --install --prefix`
# anywhere gives a working file.
file(RELATIVE_PATH QUARN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUARN_PC_TO_PREFIX "${QUARN_PC_TO_PREFIX}")
foreach(pc quarn quarn-static)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
