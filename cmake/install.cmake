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

# The .pc file finds the prefix from its own place (${pcfiledir}), so an installed tree can
# be moved or unpacked under another prefix; only an absolute libdir pins it.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QXAPP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _qxapp_pc_up "/qxapp-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/qxapp-prefix")
  string(REGEX REPLACE "/$" "" _qxapp_pc_up "${_qxapp_pc_up}")
  set(QXAPP_PC_PREFIX "\${pcfiledir}/${_qxapp_pc_up}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qxapp.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qxapp.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qxapp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
