# Version information (a VERSIONINFO resource) for the Windows programs and
# DLLs: product name "QIVServer", the project's version (project(VERSION) in
# CMakeLists.txt, the only place it is written), a description of the file,
# its file and internal names, the publisher and the copyright line. The
# installer tells the simulated device library from a maker's by its product
# name (packaging/windows/qivserver.nsi), and writes the same publisher into
# the uninstall entry.
# The publisher is the project itself, as the Debian package names it
# (CPACK_PACKAGE_VENDOR); the project names no other holder or licence.
set(QIV_PUBLISHER "QIVServer developers")
set(QIV_COPYRIGHT "Copyright (C) QIVServer developers")
function(qiv_version_info target file description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(QIV_VI_TYPE VFT_APP)
  else()
    set(QIV_VI_TYPE VFT_DLL)
  endif()
  set(QIV_VI_FILE ${file})
  set(QIV_VI_DESCRIPTION ${description})
  set(QIV_VI_INTERNAL ${target})
  set(rc ${CMAKE_BINARY_DIR}/version/${target}_version.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# A manifest that makes UTF-8 the program's code page (Windows 10 version
# 1903 on; earlier Windows keep the system's), so that its narrow arguments,
# paths and file functions carry every name whole: a file or folder named
# outside the system's code page is recorded into, read and checked as it
# is. For the programs that take paths and load no device library (the
# server keeps the system's code page: a maker's DORUDI.DLL was written for
# it).
function(qiv_utf8_code_page target)
  set(QIV_MF_NAME ${target})
  set(QIV_MF_FILE ${CMAKE_BINARY_DIR}/manifest/${target}.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/utf8_program.manifest.in ${QIV_MF_FILE} @ONLY)
  set(rc ${CMAKE_BINARY_DIR}/manifest/${target}_manifest.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/utf8_program.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${QIV_MF_FILE})
  target_sources(${target} PRIVATE ${rc})
endfunction()

# Every program and DLL that goes to Windows users.
function(qiv_windows_version_info)
  qiv_version_info(qivserver qivserver.exe "QIVServer desktop program: the server with its tray icon and control panel")
  qiv_version_info(qivserverd qivserverd.exe "QIVServer server without a user interface")
  qiv_version_info(qivctl qivctl.exe "QIVServer command-line client")
  qiv_version_info(qivextcap qivextcap.exe "QIVServer live capture interface for Wireshark")
  qiv_utf8_code_page(qivctl)
  qiv_utf8_code_page(qivextcap)
  qiv_version_info(qivport qivport.dll "QIVServer platform layer")
  qiv_version_info(devsim DORUDI.DLL "QIVServer simulated device library")
  qiv_version_info(talvo talvo.dll "QIVServer localisation library")
  qiv_version_info(qiv_read100 qiv_read100.exe "QIVServer example client")
  if(TARGET qivbridge)
    qiv_version_info(qivbridge qivbridge.exe "QIVServer bridge: this PC's cards to other machines over DDS")
    qiv_version_info(qivbridge-session qivbridge-session.exe "QIVServer bridge: one remote client's session")
    qiv_version_info(qivctl-remote qivctl-remote.exe "QIVServer command-line client of other machines' cards (qivctl --remote)")
    qiv_utf8_code_page(qivbridge)
    qiv_utf8_code_page(qivbridge-session)
    qiv_utf8_code_page(qivctl-remote)
  endif()
endfunction()
