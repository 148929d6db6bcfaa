; The per-user installer of Quillmoor for Windows, made with NSIS (makensis).
; Installs without administrator rights into %LOCALAPPDATA%\Programs\Quillmoor, a
; folder the user owns, so that the program's self-updater can replace its file.
;
; Defined on the makensis command line (packaging/windows/make_installer.cmake):
;   VERSION      the program's version, "major.minor.patch"
;   PROGRAM      quillmoor.exe to install
;   LICENSES     the folder of the bundled libraries' licence texts
;   OUTFILE      the setup file to write
;   WEBVIEW2_LOADER (optional) WebView2Loader.dll to install beside the program

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "Sections.nsh"

!define PRODUCT "Quillmoor"
!define PUBLISHER "Quillmoor"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmoor"
; The WebView2 runtime's client id, under which its installers record the version.
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quillmoor"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

LoadLanguageFile "${NSISDIR}\Contrib\Language files\Russian.nlf"

; The installer's own version resource.
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileDescription" "Установка Quillmoor ${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "LegalCopyright" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "OriginalFilename" "Quillmoor-Setup-${VERSION}.exe"

; The system's texts in the program's own voice (it speaks to the user as «ты»).
LangString ^ClickNext ${LANG_RUSSIAN} "Нажми «Далее», чтобы продолжить."
LangString ^ClickInstall ${LANG_RUSSIAN} "Нажми «Установить», чтобы установить Quillmoor."
LangString ^ClickUninstall ${LANG_RUSSIAN} "Нажми «Удалить», чтобы удалить Quillmoor."
LangString ^UnComponentsText ${LANG_RUSSIAN} "Quillmoor будет удалён с этого компьютера. Твои настройки и данные останутся, если не отметишь их ниже. $_CLICK"
LangString ^UnComponentsSubText2_NoInstTypes ${LANG_RUSSIAN} "Что удалить:"
LangString ^UninstallingText ${LANG_RUSSIAN} "Quillmoor будет удалён с этого компьютера. $_CLICK"
LangString ^FileError ${LANG_RUSSIAN} "Не получается записать файл:$\r$\n$\t$\"$0$\"$\r$\n«Прервать» — остановить установку, «Повтор» — попробовать ещё раз, «Пропустить» — пропустить этот файл."
LangString ^FileError_NoIgnore ${LANG_RUSSIAN} "Не получается записать файл:$\r$\n$\t$\"$0$\"$\r$\n«Повтор» — попробовать ещё раз, «Отмена» — остановить установку."
LangString ^ErrorDecompressing ${LANG_RUSSIAN} "Файл установки повреждён. Скачай его ещё раз."

CompletedText "Готово"
BrandingText "Quillmoor ${VERSION}"

LangString RunningText ${LANG_RUSSIAN} "Quillmoor сейчас запущен. Закрой его и нажми «Повтор»."
LangString NewerText ${LANG_RUSSIAN} "У тебя уже установлена более новая версия Quillmoor ($R0), а эта программа ставит версию ${VERSION}. Ничего не изменено. Если хочешь вернуться к старой версии, сначала удали новую."
LangString WebView2Text ${LANG_RUSSIAN} "Quillmoor установлен, но для его окна нужна среда Microsoft Edge WebView2, а на этом компьютере её нет.$\r$\n$\r$\nСкачай «Evergreen Bootstrapper» со страницы Microsoft:$\r$\n${WEBVIEW2_DOWNLOAD}$\r$\nи установи его. После этого Quillmoor запустится из меню «Пуск»."

Page instfiles
UninstPage components
UninstPage instfiles

Var InstalledVersion

Function .onInit
    SetShellVarContext current
    Call FindInstalledVersion
    ${If} $InstalledVersion != ""
        ${VersionCompare} "$InstalledVersion" "${VERSION}" $R1
        ; 1: what is installed is newer than this installer.
        ${If} $R1 == 1
            StrCpy $R0 $InstalledVersion
            MessageBox MB_OK|MB_ICONEXCLAMATION "$(NewerText)" /SD IDOK
            SetErrorLevel 2
            Quit
        ${EndIf}
    ${EndIf}
FunctionEnd

; The version of the copy in $INSTDIR: what the program itself says, else what the list
; says. The self-updater replaces only the file; the new version brings the entry up to
; date once the update is kept, but one closed or failing before that leaves the old
; version in it, so the program is asked first.
Function FindInstalledVersion
    StrCpy $InstalledVersion ""
    ${If} ${FileExists} "$INSTDIR\quillmoor.exe"
        nsExec::ExecToStack /TIMEOUT=20000 '"$INSTDIR\quillmoor.exe" --version'
        Pop $0
        Pop $1
        ${If} $0 == 0
            ; The line without its line break.
            ${WordFind} "$1" "$\n" "+1" $1
            ${WordFind} "$1" "$\r" "+1" $1
            ; Digits and dots only.
            ${StrFilter} "$1" "1" "." "" $2
            ${If} $1 != ""
            ${AndIf} $2 == $1
                StrCpy $InstalledVersion $1
                Return
            ${EndIf}
        ${EndIf}
    ${EndIf}
    ReadRegStr $InstalledVersion HKCU "${UNINSTALL_KEY}" "DisplayVersion"
FunctionEnd

; A running program's file cannot be replaced or removed.
!macro WAIT_UNTIL_CLOSED un
Function ${un}WaitUntilClosed
    ${IfNot} ${FileExists} "$INSTDIR\quillmoor.exe"
        Return
    ${EndIf}
    ${Do}
        ClearErrors
        FileOpen $0 "$INSTDIR\quillmoor.exe" a
        ${IfNot} ${Errors}
            FileClose $0
            Return
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(RunningText)" /SD IDCANCEL IDRETRY retry
        ${Break}
        retry:
    ${Loop}
    SetErrorLevel 3
    Abort
FunctionEnd
!macroend
!insertmacro WAIT_UNTIL_CLOSED ""
!insertmacro WAIT_UNTIL_CLOSED "un."

; What an earlier version or an interrupted update left beside the program.
!macro REMOVE_PROGRAM_FILES
    Delete "$INSTDIR\quillmoor.exe"
    Delete "$INSTDIR\WebView2Loader.dll"
    Delete "$INSTDIR\.quillmoor-*"
    RMDir /r "$INSTDIR\licenses"
!macroend

Section "Quillmoor"
    SetShellVarContext current
    Call WaitUntilClosed
    !insertmacro REMOVE_PROGRAM_FILES
    SetOutPath "$INSTDIR"
    File "/oname=quillmoor.exe" "${PROGRAM}"
!ifdef WEBVIEW2_LOADER
    File "/oname=WebView2Loader.dll" "${WEBVIEW2_LOADER}"
!endif
    SetOutPath "$INSTDIR\licenses"
    File /r "${LICENSES}\*"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortcut "$SMPROGRAMS\Quillmoor.lnk" "$INSTDIR\quillmoor.exe" "" "$INSTDIR\quillmoor.exe" 0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillmoor.exe,0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

    Call CheckWebView2
SectionEnd

; The runtime's installers record its version as "pv" under its client id: per machine
; (the 32-bit view on 64-bit Windows) or per user. Missing, empty or 0.0.0.0: none.
Function CheckWebView2
    SetRegView 64
    ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
    ${If} $0 == ""
    ${OrIf} $0 == "0.0.0.0"
        ReadRegStr $0 HKLM "SOFTWARE\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
    ${EndIf}
    ${If} $0 == ""
    ${OrIf} $0 == "0.0.0.0"
        ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
    ${EndIf}
    ${If} $0 == ""
    ${OrIf} $0 == "0.0.0.0"
        DetailPrint "Среда Microsoft Edge WebView2 не найдена."
        MessageBox MB_OK|MB_ICONINFORMATION "$(WebView2Text)" /SD IDOK
    ${EndIf}
FunctionEnd

Section "un.Quillmoor" UninstallProgram
    SectionIn RO
    SetShellVarContext current
    Call un.WaitUntilClosed
    !insertmacro REMOVE_PROGRAM_FILES
    Delete "$INSTDIR\uninstall.exe"
    ; Only an empty folder goes: the user may have put something of theirs in it.
    RMDir "$INSTDIR"
    ; The shortcut and the entry are this copy's when the entry names its folder.
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 == $INSTDIR
        Delete "$SMPROGRAMS\Quillmoor.lnk"
        DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ${EndIf}
SectionEnd

; Settings (%APPDATA%\Quillmoor) and data (%LOCALAPPDATA%\Quillmoor: the web view's
; storage, downloaded updates) stay unless asked for: ticked here, or /REMOVEDATA.
Section /o "un.Мои настройки и данные Quillmoor" UninstallData
    SetShellVarContext current
    RMDir /r "$APPDATA\Quillmoor"
    RMDir /r "$LOCALAPPDATA\Quillmoor"
SectionEnd

Function un.onInit
    SetShellVarContext current
    ${un.GetParameters} $0
    ClearErrors
    ${un.GetOptions} $0 "/REMOVEDATA" $1
    ${IfNot} ${Errors}
        !insertmacro SelectSection ${UninstallData}
    ${EndIf}
FunctionEnd
