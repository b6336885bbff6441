# SPDX-License-Identifier: MIT
# Install and export rules of the library, the C++ layer and quorvel_lto (the
# default install); bridge/CMakeLists.txt adds the "mqtt" component.
include(CMakePackageConfigHelpers)
set(quorvel_installed_targets quorvel quorvel_cpp)
if(TARGET quorvel_lto)
  list(APPEND quorvel_installed_targets quorvel_lto)
endif()
install(TARGETS ${quorvel_installed_targets} EXPORT quorvelTargets)
install(EXPORT quorvelTargets NAMESPACE quorvel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)
configure_package_config_file(cmake/quorvelConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/quorvelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)
write_basic_package_version_file(quorvelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvelConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/quorvelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)

# The .pc file finds its prefix from its own location, so that the tree
# stays usable wherever it is installed (--prefix, DESTDIR, a copied sysroot).
set(quorvel_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${quorvel_pc_dir}")
  set(quorvel_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH quorvel_pc_up "/prefix/${quorvel_pc_dir}" "/prefix")
  string(REGEX REPLACE "/$" "" quorvel_pc_up "${quorvel_pc_up}")
  set(quorvel_pc_prefix "\${pcfiledir}/${quorvel_pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  set(quorvel_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(quorvel_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/quorvel.pc.in quorvel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvel.pc DESTINATION ${quorvel_pc_dir})
