; The Windows installer, built on Debian with makensis by tools/package-windows.sh:
;   makensis -DVERSION=1.5.4 -DSTAGE=<folder with the stripped programs> -DOUTFILE=<setup.exe> Plexa.nsi
;
; Installs Plexa for every user into Program Files (Plexa.exe, bin\plexa-batch.exe, the README and
; the licence texts), adds a Start menu entry, registers an uninstaller with Windows, and, only when
; asked (the component "plexa-batch on my PATH", or /PATH on the command line), puts the bin folder
; on the installing user's PATH. Silent: Plexa-<version>-setup.exe /S [/PATH] [/D=<folder>];
; Uninstall.exe /S removes everything the installer made, the PATH entry included.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel admin

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Plexa"
!define PRODUCT_KEY "Software\Orvane\Plexa"

Name "Plexa ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Plexa"
InstallDirRegKey HKLM "${PRODUCT_KEY}" "InstallDir"
BrandingText "Plexa ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Plexa"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Plexa installer"
VIAddVersionKey "CompanyName" "Orvane"
VIAddVersionKey "LegalCopyright" "Copyright (C) Orvane. GNU General Public License version 3."

!define MUI_ICON "${STAGE}\plexa.ico"
!define MUI_UNICON "${STAGE}\plexa.ico"
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\Plexa.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Plexa"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; RemovePathEntry PREFIX: $0 = a PATH value, $1 = an entry; leaves in $0 the value without every
; occurrence of the entry (compared without regard to case, as Windows does), other entries and
; their order untouched.
!macro RemovePathEntry PREFIX
Function ${PREFIX}RemovePathEntry
    Push $2 ; the part not yet read
    Push $3 ; the entry read
    Push $4 ; the result
    Push $5 ; position in $2
    Push $6 ; one character
    Push $7 ; 1 once the result has an entry (which may be empty)
    StrCpy $2 $0
    StrCpy $4 ""
    StrCpy $7 0
    ${If} $2 == ""
        Goto done
    ${EndIf}
    next:
        StrCpy $5 0
        find:
            StrCpy $6 $2 1 $5
            StrCmp $6 "" found
            StrCmp $6 ";" found
            IntOp $5 $5 + 1
            Goto find
        found:
        StrCpy $3 $2 $5
        ${If} $3 != $1
            ${If} $7 == 1
                StrCpy $4 "$4;$3"
            ${Else}
                StrCpy $4 $3
                StrCpy $7 1
            ${EndIf}
        ${EndIf}
        StrCmp $6 "" done
        IntOp $5 $5 + 1
        StrCpy $2 $2 "" $5
        Goto next
    done:
    StrCpy $0 $4
    Pop $7
    Pop $6
    Pop $5
    Pop $4
    Pop $3
    Pop $2
FunctionEnd
!macroend
!insertmacro RemovePathEntry ""
!insertmacro RemovePathEntry "un."

Section "Plexa (required)" SecMain
    SectionIn RO
    SetShellVarContext all
    SetOutPath "$INSTDIR"
    File "${STAGE}\Plexa.exe"
    File "${STAGE}\README.md"
    SetOutPath "$INSTDIR\bin"
    File "${STAGE}\plexa-batch.exe"
    SetOutPath "$INSTDIR\licences"
    File "${STAGE}\licences\*.*"
    SetOutPath "$INSTDIR"

    CreateShortcut "$SMPROGRAMS\Plexa.lnk" "$INSTDIR\Plexa.exe" "" "$INSTDIR\Plexa.exe" 0

    WriteUninstaller "$INSTDIR\Uninstall.exe"
    WriteRegStr HKLM "${PRODUCT_KEY}" "InstallDir" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Plexa"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Orvane"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Plexa.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "plexa-batch on my PATH" SecPath
    ReadRegStr $0 HKCU "Environment" "Path"
    StrCpy $1 "$INSTDIR\bin"
    Call RemovePathEntry
    ${If} $0 == ""
        StrCpy $0 $1
    ${Else}
        StrCpy $0 "$0;$1"
    ${EndIf}
    WriteRegExpandStr HKCU "Environment" "Path" $0
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
SectionEnd

Function .onInit
    SetRegView 64
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/PATH" $1
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${SecPath}
    ${EndIf}
FunctionEnd

Function un.onInit
    SetRegView 64
FunctionEnd

Section "Uninstall"
    SetShellVarContext all
    Delete "$SMPROGRAMS\Plexa.lnk"
    Delete "$INSTDIR\Plexa.exe"
    Delete "$INSTDIR\README.md"
    Delete "$INSTDIR\bin\plexa-batch.exe"
    RMDir "$INSTDIR\bin"
    RMDir /r "$INSTDIR\licences"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"

    ; The installing user's PATH loses the bin folder; a PATH left empty is removed.
    ReadRegStr $0 HKCU "Environment" "Path"
    StrCpy $2 $0
    StrCpy $1 "$INSTDIR\bin"
    Call un.RemovePathEntry
    ${If} $0 != $2
        ${If} $0 == ""
            DeleteRegValue HKCU "Environment" "Path"
        ${Else}
            WriteRegExpandStr HKCU "Environment" "Path" $0
        ${EndIf}
        SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}

    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    DeleteRegKey HKLM "${PRODUCT_KEY}"
    DeleteRegKey /ifempty HKLM "Software\Orvane"
SectionEnd
