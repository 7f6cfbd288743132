include(CMakePackageConfigHelpers)

install(DIRECTORY include/qxapp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS qxapp qxapp_static EXPORT qxappTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT qxappTargets NAMESPACE qxapp:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qxapp)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qxappConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qxappConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qxapp)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qxappConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qxappConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/qxappConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qxapp)

configure_file(${CMAKE_CURRENT_LIST_DIR}/qxapp.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qxapp.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qxapp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
