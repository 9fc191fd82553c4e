# Install rules and the Debian package (cmake --workflow --preset package). Debian wants
# compressed manual pages and changelog, a copyright file and stripped programs; the worked
# example goes with the documentation, with the script that runs it from the installed programs.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(TWIN_MAINTAINER "twinpair maintainers <twinpair@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
# The Debian revision: a package with one is not native, so its changelog is changelog.Debian.
set(TWIN_DEB_RELEASE 1)
set(TWIN_DEB_VERSION ${PROJECT_VERSION}-${TWIN_DEB_RELEASE})

# Compressed at configure time, so that installing needs no build target beyond the programs.
# gzip -n leaves out the name and time stamp: the same page gives the same bytes.
set(twin_pkg ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${twin_pkg})
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in ${twin_pkg}/changelog.Debian @ONLY)
set(twin_programs dorvane brelk_r)
if(TWIN_TWINPAIR)
  list(APPEND twin_programs twinpair)
endif()
set(twin_pages)
foreach(p ${twin_programs})
  list(APPEND twin_pages ${CMAKE_SOURCE_DIR}/man/${p}.1)
endforeach()
foreach(f ${twin_pages} ${twin_pkg}/changelog.Debian)
  get_filename_component(name ${f} NAME)
  execute_process(COMMAND gzip -9n -c ${f} OUTPUT_FILE ${twin_pkg}/${name}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
endforeach()

install(TARGETS ${twin_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cmake --install --strip, and the package) also drops the compiler's
# .comment and the .note section, as Debian's dh_strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(p ${twin_programs})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${p}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")
foreach(p ${twin_programs})
  install(FILES ${twin_pkg}/${p}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
if(TWIN_TWINPAIR)
  install(FILES completion/twinpair
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${twin_pkg}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/README.md examples/domain1.dat examples/domain2.dat examples/thpp.hkl
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS examples/run-example.sh DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME twinpair)

set(CPACK_PACKAGE_NAME twinpair)
set(CPACK_PACKAGE_VENDOR "twinpair")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "twin laws and twinned reflection files for twinned crystals")
# Debian's description: lines of at most 80 columns, kept as written.
set(CPACK_PACKAGE_DESCRIPTION "dorvane evaluates the twin law of a twinned crystal from the
orientation matrices of its two domains: their cell parameters, the twin matrix
and the coordinate twin matrix. brelk_r turns a reflection file of the first
domain into a twinned reflection file, with the overlapping reflections as twin
and base records, by perfect overlap of the indices or by the distance of the
reciprocal-lattice points. twinpair does both jobs from the command line, with
arguments instead of answers, and describes the twin law.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TWIN_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TWIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The libraries the programs link, as dpkg-shlibdeps finds them, and those that twinpair opens
# when it draws a figure, which it cannot see (cairo, fontconfig); the figures' text needs a font.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcairo2 (>= 1.16.0), libfontconfig1 (>= 2.12.6)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_GENERATOR DEB)
include(CPack)
