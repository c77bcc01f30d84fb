# What `cmake --install` (scripts/install) puts on a machine: the programs,
# the libraries, the channel drivers and the log-schema files at the places
# the programs look for them by default, and the folders for the
# certificates, the store and the logs.
#
#   /opt/brennick/taudit            programs and channel drivers (the default
#                                   TAuditBinDirectory and driver directory)
#   /opt/brennick/taudit/lib        libdxb.so, libevpost.so
#   /opt/brennick/taudit/logschema  the log-schema files tesscfg installs
#   /etc/opt/brennick/taudit        certificates, keys, the server secret (0700)
#   /var/opt/brennick/taudit        the directory store and the logs (0700)
#
# The paths are absolute, so that they hold whatever the prefix; DESTDIR
# moves them all. Certificates, keys, the secret and the store are made on
# the machine and never installed, so an install run again replaces only
# programs and log-schema files; a folder that exists keeps its mode.
set(TAUDIT_INSTALL_HOME /opt/brennick/taudit)
set(TAUDIT_INSTALL_CONFIG /etc/opt/brennick/taudit)
set(TAUDIT_INSTALL_DATA /var/opt/brennick/taudit)

set(taudit_programs tessald tesscfg tesscert dxbadmin evpost_tool tauditscramble)
set(taudit_drivers chvfile chvsmtp chvsnmp chvsyslg chvora chvcvr chvjava)
set(taudit_libraries dxb evpost)

foreach(target IN LISTS taudit_programs taudit_drivers)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/lib")
    install(TARGETS ${target} DESTINATION ${TAUDIT_INSTALL_HOME})
  endif()
endforeach()
foreach(target IN LISTS taudit_libraries)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${target} DESTINATION ${TAUDIT_INSTALL_HOME}/lib)
  endif()
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/configtool/logschema/ DESTINATION ${TAUDIT_INSTALL_HOME}/logschema
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/make-default-certs DESTINATION ${TAUDIT_INSTALL_HOME})

# The folders for what the machine makes itself: created owner-only, left as
# they are when they exist.
foreach(folder ${TAUDIT_INSTALL_CONFIG} ${TAUDIT_INSTALL_DATA})
  install(CODE "
    set(folder \"\$ENV{DESTDIR}${folder}\")
    if(NOT EXISTS \"\${folder}\")
      file(MAKE_DIRECTORY \"\${folder}\")
      file(CHMOD \"\${folder}\" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
      message(STATUS \"Created: \${folder} (mode 0700)\")
    endif()")
endforeach()
