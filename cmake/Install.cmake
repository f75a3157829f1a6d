# Installing and packaging.
#
# Simulator build: the host tools updpkg and devsim with their manual pages, and the
# simulator build of the updater that devsim boot starts. devsim and the updater live side
# by side in libexec/epd-updater (devsim looks for an updater next to itself), and bin/devsim
# is a link to it, so no program named plainly "updater" lands on the PATH. CPack makes a
# Debian package of them.
#
# Device build: the board's updater and docs/device.md; CPack makes a tarball.
include(GNUInstallDirs)

set(UPDATER_PACKAGE_CONTACT "updater developers <updater@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(libexec ${CMAKE_INSTALL_LIBEXECDIR}/epd-updater)

set(CPACK_PACKAGE_VERSION ${UPDATER_VERSION})
set(CPACK_PACKAGE_CONTACT ${UPDATER_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(UPDATER_PLATFORM STREQUAL "sim" AND TARGET devsim AND TARGET updpkg)
  install(TARGETS updpkg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS devsim updater RUNTIME DESTINATION ${libexec})
  # Relative, so the link holds under any prefix and inside the package.
  install(CODE "
    file(RELATIVE_PATH target \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\"
         \"\${CMAKE_INSTALL_PREFIX}/${libexec}/devsim\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK \"\${target}\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/devsim\" SYMBOLIC)
    message(STATUS \"Installing link: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/devsim\")")

  # Manual pages from the tools' own --help, made at build time (not in a cross build
  # without an emulator to run the tools).
  if(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
    set(man_dir ${CMAKE_BINARY_DIR}/man)
    # Commas: a ; in the command line would split the emulator's words into arguments.
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "," emulator)
    set(pages)
    foreach(tool devsim updpkg)
      if(tool STREQUAL "devsim")
        set(summary "make, boot and inspect simulated e-paper devices")
        set(see updpkg)
      else()
        set(summary "build, list and take apart update packages")
        set(see devsim)
      endif()
      set(make_page ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:${tool}>" -DNAME=${tool}
                    "-DSUMMARY=${summary}" -DSEE_ALSO=${see}
                    "-DEMULATOR=${emulator}" -DOUT=${man_dir}/${tool}.1
                    -P ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake)
      add_custom_command(
        OUTPUT ${man_dir}/${tool}.1
        COMMAND ${make_page}
        DEPENDS ${tool} ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
        COMMENT "Manual page of ${tool}")
      # A build of some targets only (scripts/demo.sh builds the programs it runs) has no
      # page yet: the install makes it from the built tool.
      list(JOIN make_page "\" \"" words)
      install(CODE "
        if(NOT EXISTS \"${man_dir}/${tool}.1\")
          message(STATUS \"Making the manual page of ${tool}\")
          execute_process(COMMAND \"${words}\" RESULT_VARIABLE rc)
          if(NOT rc EQUAL 0)
            message(FATAL_ERROR \"the manual page of ${tool} cannot be made: build the target man_pages\")
          endif()
        endif()")
      list(APPEND pages ${man_dir}/${tool}.1)
    endforeach()
    add_custom_target(man_pages ALL DEPENDS ${pages})
    if(TARGET install_test)
      add_dependencies(install_test man_pages)  # the test installs them
    endif()
    install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME epd-updater-tools)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "Host tools of the e-paper device updater: update packages and simulated devices")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The mkdosfs stand-in of a simulated device formats with the host's mkfs.fat.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS dosfstools)
  include(CPack)
elseif(UPDATER_PLATFORM STREQUAL "device")
  install(TARGETS updater RUNTIME DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/docs/device.md DESTINATION .)
  set(CPACK_GENERATOR TGZ)
  if(CMAKE_CROSSCOMPILING)
    set(arch ${CMAKE_SYSTEM_PROCESSOR})
  else()
    set(arch host-${CMAKE_SYSTEM_PROCESSOR})  # the host compiler's build, for trying out
  endif()
  set(CPACK_PACKAGE_NAME epd-updater-board)
  set(CPACK_PACKAGE_FILE_NAME epd-updater-board-${UPDATER_VERSION}-${arch})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
endif()
