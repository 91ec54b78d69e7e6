# Install rules and the CMake package: `cmake --install` puts the program, every library of the
# framework, their headers (below include/vorkatwo, each folder as in the source tree) and the
# package configuration in place, so that a program outside this tree writes
# find_package(vorkatwo) and links the one target vorkatwo::vorkatwo.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VORKATWO_FOLDERS core markup html net http outgoing app)
set(VORKATWO_LIBRARIES)
foreach(folder IN LISTS VORKATWO_FOLDERS)
  list(APPEND VORKATWO_LIBRARIES vorka_${folder})
endforeach()
set(VORKATWO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorkatwo)

install(TARGETS ${VORKATWO_LIBRARIES} vorka_config vorka_warnings vorkatwo_framework
        EXPORT vorkatwoTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(folder IN LISTS VORKATWO_FOLDERS)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorkatwo/${folder}
          FILES_MATCHING PATTERN "*.h" PATTERN "*.def")
endforeach()
if(TARGET vorkatwo)
  install(TARGETS vorkatwo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT vorkatwoTargets NAMESPACE vorkatwo:: DESTINATION ${VORKATWO_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vorkatwoConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vorkatwoConfig.cmake
                              INSTALL_DESTINATION ${VORKATWO_INSTALL_CMAKEDIR})
install(FILES ${PROJECT_BINARY_DIR}/vorkatwoConfig.cmake DESTINATION ${VORKATWO_INSTALL_CMAKEDIR})

# A test installs this build into a temporary prefix and builds examples/widgets against it as a
# project of its own, then starts it once.
if(VORKATWO_BUILD_TESTS AND TARGET vorkatwo_widgets)
  add_test(NAME install.package
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DWORK_DIR=${PROJECT_BINARY_DIR}/install-check
                   -DEXAMPLE_DIR=${PROJECT_SOURCE_DIR}/examples/widgets
                   -DGENERATOR=${CMAKE_GENERATOR}
                   -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
                   -DCXX_FLAGS=${CMAKE_CXX_FLAGS}
                   -DBUILD_TYPE=${CMAKE_BUILD_TYPE}
                   -P ${CMAKE_CURRENT_LIST_DIR}/CheckInstalledPackage.cmake)
  set_tests_properties(install.package PROPERTIES LABELS "install" TIMEOUT 600)
endif()
