; The QIVServer installer of one architecture (NSIS). Made by
; packaging/windows/CMakeLists.txt:
;   makensis -DVERSION=1.26.0 -DVERSION_MAJOR=1 -DVERSION_MINOR=26 -DARCH=x86_64|i686
;            -DSTAGE=<folder of the files> -DOUTFILE=<setup.exe> -DICON=<qivserver.ico>
;            -DPUBLISHER=<name> -DCOPYRIGHT=<line> [-DBRIDGE -DOPENSSL_SUFFIX=-x64|] qivserver.nsi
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
; into its plugins folder; both also stay in the installed folder. An update
; that stopped the desktop program starts it again, as the user (not
; elevated); so does the finish page's "Start QIVServer now".
;
; The bridge (with -DBRIDGE) is an option, off unless chosen (or kept from
; the earlier installation): qivbridge.exe, its worker, qivctl's remote side,
; the DLLs of Cyclone DDS and OpenSSL, and the user's login start of the
; bridge with the security folder %LOCALAPPDATA%\QIVServer\qivbridge.
;
; One architecture at a time: on 64-bit Windows both installers keep their
; registry entries in the 64-bit view, and one that finds the other
; architecture installed offers to remove it first (silent: it does).
;
; Silent: setup.exe /S [/NOLOGINSTART] [/BRIDGE] [/D=C:\folder]   (/D last, without quotes)
; Uninstaller: uninstall.exe [/S]
; Exit codes of both: 0 done; 1 cancelled; 2 stopped by an error;
;   3 the running server refused to stop (clients hold cards open);
;   4 the running server could not be asked to stop, or did not end.

!ifndef VERSION | VERSION_MAJOR | VERSION_MINOR | ARCH | STAGE | OUTFILE | ICON | PUBLISHER | COPYRIGHT
  !error "define VERSION, VERSION_MAJOR, VERSION_MINOR, ARCH, STAGE, OUTFILE, ICON, PUBLISHER and COPYRIGHT"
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
!define BRIDGE_RUN_VALUE "QIVServer bridge"
!define BRIDGE_SECURITY "$LOCALAPPDATA\QIVServer\qivbridge"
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
!include WordFunc.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_TITLE "QIVServer ${VERSION} is installed"
!define MUI_FINISHPAGE_TEXT "QIVServer starts from the Start menu; if you kept the choice, it also starts at each login.$\r$\n$\r$\nTo drive real cards, put the maker's DORUDI.DLL in place of the simulated one in $INSTDIR: updates keep it."
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start QIVServer now"
!define MUI_FINISHPAGE_RUN_FUNCTION StartDesktopProgram
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "QIVServer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "QIVServer ${VERSION} setup (${ARCH})"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${COPYRIGHT}"

; ---- Shared by the installer and the uninstaller ----------------------------

!macro QIV_FUNCTIONS UN
; Asks a running server to stop with a qivctl.exe of this installer's own,
; unpacked into the plug-ins folder (so nothing of the installed folder runs
; while it is replaced or removed; qivctl.exe needs no device library). The
; files go there by name, never by SetOutPath, which would make that folder
; the installer's current folder and so keep it from being removed at the
; end. A refusal or a failure is shown with Retry and Cancel (silent:
; Cancel), and Cancel ends with its exit code. A running bridge of this
; folder is a client of the server: it is asked to be closed first.
; $DesktopStopped := 1 when the server that stopped was the desktop program.
Function ${UN}StopRunningServer
  InitPluginsDir
  CreateDirectory "$PLUGINSDIR\stop"
  File "/oname=$PLUGINSDIR\stop\qivctl.exe" "${STAGE}/qivctl.exe"
  File "/oname=$PLUGINSDIR\stop\qivport.dll" "${STAGE}/qivport.dll"
  bridge:
  Call ${UN}BridgeRunning
  ${If} $0 == 1
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "The QIVServer bridge (qivbridge.exe) is running from $INSTDIR.$\r$\n$\r$\nClose its window (or press Ctrl-C in it): it lets go of what it holds and ends. Then choose Retry." /SD IDCANCEL IDRETRY bridge
    SetErrorLevel ${EXIT_NOT_STOPPED}
    Abort "The QIVServer bridge is running"
  ${EndIf}
  StrCpy $DesktopStopped 0
  retry:
  Call ${UN}ServerIsDesktopProgram
  DetailPrint "Asking a running QIVServer to stop"
  nsExec::ExecToStack '"$PLUGINSDIR\stop\qivctl.exe" stop'
  Pop $0
  Pop $1
  DetailPrint "$1"
  ${If} $0 == 0
    ${If} $R7 == 1
      StrCpy $DesktopStopped 1
    ${EndIf}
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

; $R7 := 1 when the running server is this folder's desktop program
; (qivserver.exe), else 0: its pid from qivctl.exe's status, its program
; from the process itself.
Function ${UN}ServerIsDesktopProgram
  StrCpy $R7 0
  nsExec::ExecToStack '"$PLUGINSDIR\stop\qivctl.exe" --json status'
  Pop $0
  Pop $1
  ${WordFind2X} "$1" '{"running":true,"pid":' '}' "+1" $2
  ${If} $2 == "$1"
    Return  ; no server running
  ${EndIf}
  System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r2) p .r3'
  ${If} $3 P<> 0
    System::Call 'kernel32::QueryFullProcessImageNameW(p r3, i 0, w .r4, *i ${NSIS_MAX_STRLEN})'
    System::Call 'kernel32::CloseHandle(p r3)'
    ${GetFileName} "$4" $5
    ${If} $5 == "qivserver.exe"
      StrCpy $R7 1
    ${EndIf}
  ${EndIf}
FunctionEnd

; $0 := 1 when this folder's qivbridge.exe runs: a running program's file
; cannot be opened for writing.
Function ${UN}BridgeRunning
  StrCpy $0 0
  ${IfNot} ${FileExists} "$INSTDIR\qivbridge.exe"
    Return
  ${EndIf}
  ClearErrors
  FileOpen $1 "$INSTDIR\qivbridge.exe" a
  ${If} ${Errors}
    StrCpy $0 1
  ${Else}
    FileClose $1
  ${EndIf}
FunctionEnd

; Removes the user's login start entries when they start this folder's programs.
Function ${UN}RemoveOwnLoginStart
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $0 == '"$INSTDIR\qivserver.exe"'
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
FunctionEnd

Function ${UN}RemoveOwnBridgeStart
  ReadRegStr $0 HKCU "${RUN_KEY}" "${BRIDGE_RUN_VALUE}"
  StrLen $1 '"$INSTDIR\qivbridge.exe"'
  StrCpy $2 $0 $1
  ${If} $2 == '"$INSTDIR\qivbridge.exe"'
    DeleteRegValue HKCU "${RUN_KEY}" "${BRIDGE_RUN_VALUE}"
  ${EndIf}
FunctionEnd

; Both installers keep their entries in the 64-bit registry view on 64-bit
; Windows, so that one "QIVServer" entry is there whichever is installed.
Function ${UN}UseOneRegistryView
!if "${ARCH}" == "x86_64"
  SetRegView 64
!else
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
!endif
FunctionEnd
!macroend
Var DesktopStopped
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

; Starts the desktop program as the user who is logged on, not elevated as
; the installer is (an elevated server's objects are closed to the user's
; other programs): with a copy of the shell's own token, the way the desktop
; starts programs. Where there is no shell to take it from, it is started
; as the installer runs.
Function StartDesktopProgram
  StrCpy $9 0
  System::Call 'user32::GetShellWindow() p .r0'
  ${If} $0 P<> 0
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
    System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r1) p .r2'
    ${If} $2 P<> 0
      System::Call 'advapi32::OpenProcessToken(p r2, i 0x2, *p .r3) i .r4'
      ${If} $4 <> 0
        ; TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT
        ; | TOKEN_ADJUST_SESSIONID; SecurityImpersonation, TokenPrimary
        System::Call 'advapi32::DuplicateTokenEx(p r3, i 0x18B, p 0, i 2, i 1, *p .r5) i .r4'
        ${If} $4 <> 0
          System::Call '*(&l4, p, p, p, i, i, i, i, i, i, i, i, &i2, &i2, p, p, p, p) p .r6'
          System::Call '*(p, p, i, i) p .r7'
          System::Call 'advapi32::CreateProcessWithTokenW(p r5, i 0, w "$INSTDIR\qivserver.exe", \
                        w "$\"$INSTDIR\qivserver.exe$\"", i 0, p 0, w "$INSTDIR", p r6, p r7) i .r9'
          ${If} $9 <> 0
            System::Call '*$7(p .r8, p .r1)'
            System::Call 'kernel32::CloseHandle(p r8)'
            System::Call 'kernel32::CloseHandle(p r1)'
          ${EndIf}
          System::Free $6
          System::Free $7
          System::Call 'kernel32::CloseHandle(p r5)'
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r3)'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
  ${EndIf}
  ${If} $9 == 0
    Exec '"$INSTDIR\qivserver.exe"'
  ${EndIf}
FunctionEnd

; The date of the installation, YYYYMMDD, as the uninstall entry has it.
Function InstallDate
  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  StrCpy $0 "$2$1$0"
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
  File "${STAGE}/README.txt"
  Call InstallDeviceLibrary
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\QIVServer.lnk" "$INSTDIR\qivserver.exe" "" "$INSTDIR\qivserver.exe" 0 \
    SW_SHOWNORMAL "" "Shares the QIV interface cards among applications"
  SetShellVarContext current

  WriteRegStr HKLM "${APP_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${APP_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${APP_KEY}" "Arch" "${ARCH}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "QIVServer"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  ; The project's own documentation, installed with it: there is no web site.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "$INSTDIR\README.txt"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "HelpLink" "$INSTDIR\README.txt"
  Call InstallDate
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallDate" "$0"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "VersionMajor" ${VERSION_MAJOR}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "VersionMinor" ${VERSION_MINOR}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\qivserver.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
!if "${ARCH}" == "i686"
  ; What an i686 installation of an earlier version wrote into the 32-bit view.
  ${If} ${RunningX64}
    SetRegView 32
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    DeleteRegKey HKLM "${APP_KEY}"
    SetRegView 64
  ${EndIf}
!endif
SectionEnd

!ifdef BRIDGE
; The bridge: this PC's cards to other machines over DDS (docs/bridge.md),
; started at the user's login with the security folder of that user.
Section /o "Bridge: serve the cards to other machines (DDS)" SecBridge
  SetOutPath "$INSTDIR"
  File "${STAGE}/qivbridge.exe"
  File "${STAGE}/qivbridge-session.exe"
  File "${STAGE}/qivctl-remote.exe"
  File "${STAGE}/ddsc.dll"
  File "${STAGE}/dds_security_auth.dll"
  File "${STAGE}/dds_security_ac.dll"
  File "${STAGE}/dds_security_crypto.dll"
  File "${STAGE}/libcrypto-3${OPENSSL_SUFFIX}.dll"
  File "${STAGE}/libssl-3${OPENSSL_SUFFIX}.dll"
  ; The user's folder of the five security files (docs/bridge.md, "Windows"):
  ; in the local profile, whose access list is the user's own.
  CreateDirectory "${BRIDGE_SECURITY}"
  ${IfNot} ${FileExists} "${BRIDGE_SECURITY}\identity_key.pem"
    DetailPrint "Put the bridge's security files in ${BRIDGE_SECURITY} before it starts (at the next login)"
  ${EndIf}
  WriteRegStr HKCU "${RUN_KEY}" "${BRIDGE_RUN_VALUE}" '"$INSTDIR\qivbridge.exe" --security "${BRIDGE_SECURITY}"'
  WriteRegDWORD HKLM "${APP_KEY}" "Bridge" 1
SectionEnd

Section "-no bridge"
  ${IfNot} ${SectionIsSelected} ${SecBridge}
    Call RemoveBridge
  ${EndIf}
SectionEnd
!endif

; The bridge's files and login start, when the earlier installation had them.
!macro QIV_REMOVE_BRIDGE UN
Function ${UN}RemoveBridge
  Delete /REBOOTOK "$INSTDIR\qivbridge.exe"
  Delete /REBOOTOK "$INSTDIR\qivbridge-session.exe"
  Delete /REBOOTOK "$INSTDIR\qivctl-remote.exe"
  Delete /REBOOTOK "$INSTDIR\ddsc.dll"
  Delete /REBOOTOK "$INSTDIR\dds_security_auth.dll"
  Delete /REBOOTOK "$INSTDIR\dds_security_ac.dll"
  Delete /REBOOTOK "$INSTDIR\dds_security_crypto.dll"
  Delete /REBOOTOK "$INSTDIR\libcrypto-3-x64.dll"
  Delete /REBOOTOK "$INSTDIR\libssl-3-x64.dll"
  Delete /REBOOTOK "$INSTDIR\libcrypto-3.dll"
  Delete /REBOOTOK "$INSTDIR\libssl-3.dll"
  Call ${UN}RemoveOwnBridgeStart
  DeleteRegValue HKLM "${APP_KEY}" "Bridge"
FunctionEnd
!macroend
!insertmacro QIV_REMOVE_BRIDGE ""
!insertmacro QIV_REMOVE_BRIDGE "un."

; The size, once every section has put its files in place.
Section "-size"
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
  Call UseOneRegistryView  ; the installer's own entries stay in their one view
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

; One architecture at a time: an installation of the other one is removed
; first, with its own uninstaller, when the user agrees (silent: always);
; its refusal (a server in use) ends this installer with the same code.
Function RemoveOtherArchitecture
  ReadRegStr $1 HKLM "${APP_KEY}" "Arch"
  ReadRegStr $2 HKLM "${APP_KEY}" "InstallDir"
  ${If} $1 == ""
    Return
  ${EndIf}
  ${If} $1 == "${ARCH}"
    Return
  ${EndIf}
  ${IfNot} ${FileExists} "$2\uninstall.exe"
    Return
  ${EndIf}
  MessageBox MB_YESNO|MB_ICONQUESTION "QIVServer for $1 is installed in $2. One QIVServer is installed at a time.$\r$\n$\r$\nRemove it and install QIVServer for ${ARCH}?" /SD IDYES IDYES remove
  SetErrorLevel 1
  Quit
  remove:
  InitPluginsDir
  CopyFiles /SILENT "$2\uninstall.exe" "$PLUGINSDIR\other-uninstall.exe"
  ExecWait '"$PLUGINSDIR\other-uninstall.exe" /S _?=$2' $3
  Delete "$PLUGINSDIR\other-uninstall.exe"
  ${If} $3 != 0
    MessageBox MB_OK|MB_ICONSTOP "QIVServer for $1 could not be removed (exit code $3); nothing was installed." /SD IDOK
    SetErrorLevel $3
    Quit
  ${EndIf}
  RMDir "$2"
  StrCpy $INSTDIR "${PROGRAMS_FOLDER}\QIVServer"
FunctionEnd

; The login start is on by default, off with /NOLOGINSTART; an update keeps
; it off when the earlier installation had it off. The bridge is off by
; default, on with /BRIDGE; an update keeps it when the earlier installation
; had it.
Function .onInit
  Call UseOneRegistryView
  ; InstallDirRegKey read the installer's own view: the shared one decides,
  ; unless /D named a folder.
  ReadRegStr $1 HKLM "${APP_KEY}" "InstallDir"
!if "${ARCH}" == "i686"
  ${If} $1 == ""
  ${AndIf} ${RunningX64}
    SetRegView 32  ; an earlier version's i686 installation
    ReadRegStr $1 HKLM "${APP_KEY}" "InstallDir"
    SetRegView 64
  ${EndIf}
!endif
  ${If} $1 != ""
  ${AndIf} $INSTDIR == "${PROGRAMS_FOLDER}\QIVServer"
    StrCpy $INSTDIR $1
  ${EndIf}
  Call RemoveOtherArchitecture
  ${GetParameters} $0
!ifdef BRIDGE
  ReadRegDWORD $3 HKLM "${APP_KEY}" "Bridge"
  ClearErrors
  ${GetOptions} $0 "/BRIDGE" $2
  ${IfNot} ${Errors}
    StrCpy $3 1
  ${EndIf}
  ${If} $3 == 1
    !insertmacro SelectSection ${SecBridge}
  ${EndIf}
!endif
  ClearErrors
  ${GetOptions} $0 "/NOLOGINSTART" $2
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

; A silent update starts the desktop program again when it stopped it (the
; finish page offers it otherwise).
Function .onInstSuccess
  ${If} $DesktopStopped == 1
    IfSilent 0 +2
    Call StartDesktopProgram
  ${EndIf}
FunctionEnd

Function un.onInit
  Call un.UseOneRegistryView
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
  Delete /REBOOTOK "$INSTDIR\README.txt"
  Call un.RemoveBridge
  ; The device library too, the simulated one or one the user put there.
  Delete /REBOOTOK "$INSTDIR\DORUDI.DLL"
  Delete /REBOOTOK "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"

  SetShellVarContext all
  Delete "$SMPROGRAMS\QIVServer.lnk"
  SetShellVarContext current
  Call un.RemoveOwnLoginStart
  ; The bridge's security folder holds the user's own keys: it goes only
  ; when it is empty.
  RMDir "${BRIDGE_SECURITY}"
  RMDir "$LOCALAPPDATA\QIVServer"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${APP_KEY}"
SectionEnd
