# Installs the schedule examples that start callarch, naming it where this install puts
# it. Run by cmake --install and cpack, which set CMAKE_INSTALL_PREFIX; the root
# CMakeLists.txt sets the calllog_* paths before.
foreach(dir calllog_bindir calllog_examples)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(CALLARCH "${calllog_bindir}/callarch")
foreach(name callarch.service callarch-recover.service callarch.cron)
  configure_file("${calllog_contrib}/${name}.in" "${calllog_configured}/${name}" @ONLY)
  file(INSTALL DESTINATION "${calllog_examples}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${calllog_configured}/${name}")
endforeach()
