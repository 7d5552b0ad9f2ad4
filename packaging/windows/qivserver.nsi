; The QIVServer installer of one architecture (NSIS). Made by
; packaging/windows/CMakeLists.txt:
;   makensis -DVERSION=1.26.0 -DVERSION_MAJOR=1 -DVERSION_MINOR=26 -DARCH=x86_64|i686
;            -DSTAGE=<folder of the files> -DOUTFILE=<setup.exe> -DICON=<qivserver.ico> qivserver.nsi
;
; It installs the programs, the libraries and the language files into
; Program Files\QIVServer (the 32-bit Program Files for i686), a Start menu
; entry for the desktop program, the uninstaller (listed with the installed
; programs, with its version and size) and, unless unticked, the start of the
; desktop program at the user's login. A running server is asked to stop
; first (qivctl stop); it refuses while clients hold cards open, and then the
; installer says so and offers to try again; it never ends a server. A device
; library that is not the simulated one of QIVServer is kept. With Wireshark
; installed (and the section ticked), Wireshark's live capture interface
; qivextcap.exe goes into Wireshark's extcap folder and the dissector qiv.lua
; into its plugins folder; both also stay in the installed folder.
;
; Silent: setup.exe /S [/NOLOGINSTART] [/D=C:\folder]   (/D last, without quotes)
; Uninstaller: uninstall.exe [/S]
; Exit codes of both: 0 done; 1 cancelled; 2 stopped by an error;
;   3 the running server refused to stop (clients hold cards open);
;   4 the running server could not be asked to stop, or did not end.

!ifndef VERSION | VERSION_MAJOR | VERSION_MINOR | ARCH | STAGE | OUTFILE | ICON
  !error "define VERSION, VERSION_MAJOR, VERSION_MINOR, ARCH, STAGE, OUTFILE and ICON"
!endif
!if "${ARCH}" == "x86_64"
  Target amd64-unicode
  !define PROGRAMS_FOLDER "$PROGRAMFILES64"
!else if "${ARCH}" == "i686"
  Target x86-unicode
  !define PROGRAMS_FOLDER "$PROGRAMFILES32"
!else
  !error "ARCH is x86_64 or i686"
!endif

!define APP_KEY "Software\QIVServer"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QIVServer"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "QIVServer"
!define EXIT_REFUSED 3
!define EXIT_NOT_STOPPED 4

Name "QIVServer ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "${PROGRAMS_FOLDER}\QIVServer"
InstallDirRegKey HKLM "${APP_KEY}" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
AllowSkipFiles off
ShowInstDetails show
ShowUninstDetails show
BrandingText "QIVServer ${VERSION} (${ARCH})"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh
!include x64.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_TITLE "QIVServer ${VERSION} is installed"
!define MUI_FINISHPAGE_TEXT "Start QIVServer from the Start menu; if you kept the choice, it also starts at each login.$\r$\n$\r$\nTo drive real cards, put the maker's DORUDI.DLL in place of the simulated one in $INSTDIR: updates keep it."
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!pragma warning disable 9100  ; no LegalCopyright key: the project names no holder
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "QIVServer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "QIVServer ${VERSION} setup (${ARCH})"

; ---- Shared by the installer and the uninstaller ----------------------------

!macro QIV_FUNCTIONS UN
; Asks a running server to stop with a qivctl.exe of this installer's own,
; unpacked into the plug-ins folder (so nothing of the installed folder runs
; while it is replaced or removed). A refusal or a failure is shown with
; Retry and Cancel (silent: Cancel), and Cancel ends with its exit code.
Function ${UN}StopRunningServer
  InitPluginsDir
  SetOutPath "$PLUGINSDIR\stop"
  File "${STAGE}/qivctl.exe"
  File "${STAGE}/qivport.dll"
  File "${STAGE}/DORUDI.DLL"
  retry:
  DetailPrint "Asking a running QIVServer to stop"
  nsExec::ExecToStack '"$PLUGINSDIR\stop\qivctl.exe" stop'
  Pop $0
  Pop $1
  DetailPrint "$1"
  ${If} $0 == 0
    Return
  ${EndIf}
  ${If} $0 == 3
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "QIVServer is running, and applications hold cards open: it does not stop while they do.$\r$\n$\r$\nClose the applications that use the cards (the QIVServer panel lists them), then choose Retry." /SD IDCANCEL IDRETRY retry
    SetErrorLevel ${EXIT_REFUSED}
    Abort "QIVServer did not stop: applications hold cards open"
  ${EndIf}
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "QIVServer is running and did not stop when asked:$\r$\n$1$\r$\nStop it from its icon in the notification area, then choose Retry." /SD IDCANCEL IDRETRY retry
  SetErrorLevel ${EXIT_NOT_STOPPED}
  Abort "QIVServer did not stop"
FunctionEnd

; Removes the user's login start entry when it starts this folder's program.
Function ${UN}RemoveOwnLoginStart
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $0 == '"$INSTDIR\qivserver.exe"'
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
FunctionEnd
!macroend
!insertmacro QIV_FUNCTIONS ""
!insertmacro QIV_FUNCTIONS "un."

; ---- The installer ----------------------------------------------------------

; $R9 := 1 when $INSTDIR\DORUDI.DLL is the simulated device library of
; QIVServer (its version information names the product QIVServer), else 0.
Function IsSimulatedDeviceLibrary
  StrCpy $R9 0
  System::Call 'version::GetFileVersionInfoSizeW(w "$INSTDIR\DORUDI.DLL", *i .r0) i .r1'
  ${If} $1 > 0
    System::Alloc $1
    Pop $2
    System::Call 'version::GetFileVersionInfoW(w "$INSTDIR\DORUDI.DLL", i 0, i r1, p r2) i .r3'
    ${If} $3 <> 0
      System::Call 'version::VerQueryValueW(p r2, w "\StringFileInfo\040904B0\ProductName", *p .r4, *i .r5) i .r3'
      ${If} $3 <> 0
        System::Call 'kernel32::lstrcpynW(w .r6, p r4, i ${NSIS_MAX_STRLEN})'
        ${If} $6 == "QIVServer"
          StrCpy $R9 1
        ${EndIf}
      ${EndIf}
    ${EndIf}
    System::Free $2
  ${EndIf}
FunctionEnd

; The simulated device library, unless the user put another in its place.
Function InstallDeviceLibrary
  ${If} ${FileExists} "$INSTDIR\DORUDI.DLL"
    Call IsSimulatedDeviceLibrary
    ${If} $R9 != 1
      DetailPrint "Keeping the device library in place ($INSTDIR\DORUDI.DLL is not the simulated one)"
      Return
    ${EndIf}
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${STAGE}/DORUDI.DLL"
FunctionEnd

Section "QIVServer" SecProgram
  SectionIn RO
  Call StopRunningServer
  SetOutPath "$INSTDIR"
  File "${STAGE}/qivserver.exe"
  File "${STAGE}/qivserverd.exe"
  File "${STAGE}/qivctl.exe"
  File "${STAGE}/qivport.dll"
  File "${STAGE}/talvo.dll"
  File "${STAGE}/QIV_english.txt"
  File "${STAGE}/QIV_french.txt"
  File "${STAGE}/QIV_german.txt"
  File "${STAGE}/qivextcap.exe"
  File "${STAGE}/qiv.lua"
  Call InstallDeviceLibrary
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\QIVServer.lnk" "$INSTDIR\qivserver.exe" "" "$INSTDIR\qivserver.exe" 0 \
    SW_SHOWNORMAL "" "Shares the QIV interface cards among applications"
  SetShellVarContext current

  WriteRegStr HKLM "${APP_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${APP_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "QIVServer"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "VersionMajor" ${VERSION_MAJOR}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "VersionMinor" ${VERSION_MINOR}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\qivserver.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; $R8 := Wireshark's folder (without a trailing backslash), or "" when
; Wireshark is not installed: its own InstallDir, else the folder of its
; App Paths entry; the 64-bit registry first on 64-bit Windows.
Function FindWireshark
  StrCpy $R8 ""
!if "${ARCH}" == "x86_64"
  SetRegView 64
  Call FindWiresharkInView
!else
  ${If} ${RunningX64}
    SetRegView 64
    Call FindWiresharkInView
  ${EndIf}
  ${If} $R8 == ""
    SetRegView 32
    Call FindWiresharkInView
  ${EndIf}
!endif
  SetRegView default
FunctionEnd
Function FindWiresharkInView
  ReadRegStr $R8 HKLM "Software\Wireshark" "InstallDir"
  ${If} $R8 == ""
    ReadRegStr $0 HKLM "Software\Microsoft\Windows\CurrentVersion\App Paths\Wireshark.exe" ""
    ${If} $0 != ""
      ${GetParent} $0 $R8
    ${EndIf}
  ${EndIf}
  ${If} $R8 != ""
    ${IfNot} ${FileExists} "$R8\*.*"
      StrCpy $R8 ""
    ${EndIf}
  ${EndIf}
FunctionEnd

; Wireshark runs every program of its extcap folder and loads the Lua
; scripts of its plugins folder: qivextcap.exe (which needs no DLL beside
; it) and qiv.lua go there; the folder is kept for the uninstaller.
Section "Wireshark live capture and dissector" SecWireshark
  Call FindWireshark
  ${If} $R8 == ""
    DetailPrint "Wireshark is not installed: qivextcap.exe and qiv.lua stay in $INSTDIR (docs: recording.md)"
    DeleteRegValue HKLM "${APP_KEY}" "WiresharkDir"
    Return
  ${EndIf}
  CreateDirectory "$R8\extcap"
  CreateDirectory "$R8\plugins"
  ClearErrors
  CopyFiles /SILENT "$INSTDIR\qivextcap.exe" "$R8\extcap"
  CopyFiles /SILENT "$INSTDIR\qiv.lua" "$R8\plugins"
  ${If} ${Errors}
    DetailPrint "Could not copy qivextcap.exe and qiv.lua into $R8"
  ${Else}
    DetailPrint "Wireshark's live capture interface and dissector: $R8\extcap\qivextcap.exe, $R8\plugins\qiv.lua"
    WriteRegStr HKLM "${APP_KEY}" "WiresharkDir" "$R8"
  ${EndIf}
SectionEnd

Section "Start QIVServer at login" SecLoginStart
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\qivserver.exe"'
SectionEnd

Section "-no login start"
  ${IfNot} ${SectionIsSelected} ${SecLoginStart}
    Call RemoveOwnLoginStart
  ${EndIf}
SectionEnd

; The login start is on by default, off with /NOLOGINSTART; an update keeps
; it off when the earlier installation had it off.
Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOLOGINSTART" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecLoginStart}
    Return
  ${EndIf}
  ReadRegStr $1 HKLM "${APP_KEY}" "InstallDir"
  ReadRegStr $2 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $1 != ""
  ${AndIf} $2 == ""
    !insertmacro UnselectSection ${SecLoginStart}
  ${EndIf}
FunctionEnd

; ---- The uninstaller --------------------------------------------------------

Section "Uninstall"
  Call un.StopRunningServer
  Delete /REBOOTOK "$INSTDIR\qivserver.exe"
  Delete /REBOOTOK "$INSTDIR\qivserverd.exe"
  Delete /REBOOTOK "$INSTDIR\qivctl.exe"
  Delete /REBOOTOK "$INSTDIR\qivport.dll"
  Delete /REBOOTOK "$INSTDIR\talvo.dll"
  Delete /REBOOTOK "$INSTDIR\QIV_english.txt"
  Delete /REBOOTOK "$INSTDIR\QIV_french.txt"
  Delete /REBOOTOK "$INSTDIR\QIV_german.txt"
  Delete /REBOOTOK "$INSTDIR\qivextcap.exe"
  Delete /REBOOTOK "$INSTDIR\qiv.lua"
  ; Wireshark's copies, where the installer put them.
  ReadRegStr $0 HKLM "${APP_KEY}" "WiresharkDir"
  ${If} $0 != ""
    Delete /REBOOTOK "$0\extcap\qivextcap.exe"
    Delete /REBOOTOK "$0\plugins\qiv.lua"
  ${EndIf}
  ; The device library too, the simulated one or one the user put there.
  Delete /REBOOTOK "$INSTDIR\DORUDI.DLL"
  Delete /REBOOTOK "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"

  SetShellVarContext all
  Delete "$SMPROGRAMS\QIVServer.lnk"
  SetShellVarContext current
  Call un.RemoveOwnLoginStart
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${APP_KEY}"
SectionEnd
