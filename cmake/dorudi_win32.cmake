# The Windows form of the device library binding, generated from the ordinal
# list in core/devicelib/ordinals.cc at configure time (no program has to run
# on the build machine, so the i686 build works the same way):
#   dorudi.def           EXPORTS of DORUDI.DLL by ordinal only (NONAME), and
#                        the simulated library's replay request by name
#                        (devsim/replay_entry.h); the import library the
#                        server links is made from it
#   dorudi_imports.cc    the server's table: ordinal -> imported entry point
#   dorudi_entries.cc    the simulated library's entry points
# Entry points are stdcall; on i686 their symbols carry the "@bytes" suffix.
set(QIV_DORUDI_ORDINALS_SOURCE ${CMAKE_SOURCE_DIR}/core/devicelib/ordinals.cc)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QIV_DORUDI_ORDINALS_SOURCE})

file(READ ${QIV_DORUDI_ORDINALS_SOURCE} qiv_ordinals_text)
string(REGEX MATCH "kDeviceOrdinals\\[\\] = {([^;]*)};" qiv_table "${qiv_ordinals_text}")
string(REGEX MATCHALL "{[0-9]+, [0-9]+}" qiv_pairs "${CMAKE_MATCH_1}")
list(LENGTH qiv_pairs QIV_DORUDI_ORDINAL_COUNT)
if(QIV_DORUDI_ORDINAL_COUNT EQUAL 0)
  message(FATAL_ERROR "no device ordinals found in ${QIV_DORUDI_ORDINALS_SOURCE}")
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(qiv_slot_bytes 4)
else()
  set(qiv_slot_bytes 0)  # no decoration on x86_64
endif()

set(qiv_def "; Generated from core/devicelib/ordinals.cc; do not edit.\nLIBRARY DORUDI.DLL\nEXPORTS\n")
set(qiv_decl "")
set(qiv_table "")
set(qiv_entries "")
foreach(pair ${qiv_pairs})
  string(REGEX MATCH "{([0-9]+), ([0-9]+)}" _ "${pair}")
  set(ord ${CMAKE_MATCH_1})
  set(argc ${CMAKE_MATCH_2})
  set(params "")
  set(names "")
  if(argc GREATER 0)
    math(EXPR last "${argc} - 1")
    foreach(k RANGE 0 ${last})
      if(k GREATER 0)
        string(APPEND params ", ")
        string(APPEND names ", ")
      endif()
      string(APPEND params "uintptr_t a${k}")
      string(APPEND names "a${k}")
    endforeach()
  endif()
  if(qiv_slot_bytes GREATER 0)
    math(EXPR bytes "${argc} * ${qiv_slot_bytes}")
    string(APPEND qiv_def "  DORUDI_${ord}@${bytes} @${ord} NONAME\n")
  else()
    string(APPEND qiv_def "  DORUDI_${ord} @${ord} NONAME\n")
  endif()
  set(plist "${params}")
  if(argc EQUAL 0)
    set(plist "void")
  endif()
  string(APPEND qiv_decl "__declspec(dllimport) int32_t QIV_DEVCALL DORUDI_${ord}(${plist});\n")
  string(APPEND qiv_table "    {${ord}, reinterpret_cast<void*>(&DORUDI_${ord})},\n")
  if(argc EQUAL 0)
    string(APPEND qiv_entries "ENTRY DORUDI_${ord}(void) { return qiv::devsim::simCall(${ord}, nullptr, 0); }\n")
  else()
    string(APPEND qiv_entries "ENTRY DORUDI_${ord}(${params}) {\n  const uintptr_t a[] = {${names}};\n  return qiv::devsim::simCall(${ord}, a, ${argc});\n}\n")
  endif()
endforeach()

# The one named export, which only the simulated library has (cdecl: no
# decoration on either architecture in a .def), at an ordinal of its own far
# from the device's (1 to 299), so no ordinal the server might call is taken.
string(APPEND qiv_def "  qiv_devsim_replay @1000\n")

set(QIV_DORUDI_DIR ${CMAKE_BINARY_DIR}/dorudi)
set(QIV_DORUDI_DEF ${QIV_DORUDI_DIR}/dorudi.def)
set(QIV_DORUDI_IMPORTS ${QIV_DORUDI_DIR}/dorudi_imports.cc)
set(QIV_DORUDI_ENTRIES ${QIV_DORUDI_DIR}/dorudi_entries.cc)
# Writes a file only when its content changes, so nothing rebuilds needlessly.
function(qiv_write_if_changed path content)
  file(WRITE ${path}.new "${content}")
  file(COPY_FILE ${path}.new ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.new)
endfunction()

set(qiv_head "// Generated from core/devicelib/ordinals.cc by cmake/dorudi_win32.cmake; do not edit.\n#include <cstdint>\n\n")
qiv_write_if_changed(${QIV_DORUDI_DEF} "${qiv_def}")
qiv_write_if_changed(${QIV_DORUDI_IMPORTS}
  "${qiv_head}#include \"core/devicelib/devicelib.h\"\n\nextern \"C\" {\n${qiv_decl}}\n\nnamespace qiv {\n\nconst DeviceImport kDeviceImports[] = {\n${qiv_table}};\nconst size_t kDeviceImportCount = sizeof(kDeviceImports) / sizeof(kDeviceImports[0]);\n\n}  // namespace qiv\n")
qiv_write_if_changed(${QIV_DORUDI_ENTRIES}
  "${qiv_head}#include \"core/devicelib/devicelib.h\"\n#include \"devsim/sim.h\"\n\n// Exported by ordinal only, through dorudi.def.\n#define ENTRY extern \"C\" int32_t QIV_DEVCALL\n\n${qiv_entries}")

# The import library: every ordinal, no name.
set(QIV_DORUDI_IMPORT_LIB ${QIV_DORUDI_DIR}/libdorudi_imports.a)
add_custom_command(OUTPUT ${QIV_DORUDI_IMPORT_LIB}
  COMMAND ${CMAKE_DLLTOOL} -d ${QIV_DORUDI_DEF} -D DORUDI.DLL -l ${QIV_DORUDI_IMPORT_LIB}
  DEPENDS ${QIV_DORUDI_DEF}
  COMMENT "Making the import library of DORUDI.DLL (by ordinal)")
add_custom_target(dorudi_import_lib DEPENDS ${QIV_DORUDI_IMPORT_LIB})
