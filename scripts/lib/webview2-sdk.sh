# The WebView2 SDK for the Windows shell: Microsoft's Microsoft.Web.WebView2 package,
# restored from NuGet with the ordinary client (a minimal project with one
# PackageReference and `dotnet restore --packages`) into build-windows/nuget. Only its
# two headers, the x64 WebView2Loader.dll and its licence are used; nothing of it is
# committed. A restored version is kept: a second run asks no registry.
# Sourced by scripts/lib/windows.sh, not run.

WEBVIEW2_VERSION=1.0.2903.40
WEBVIEW2_PACKAGES="$WIN_BUILD/nuget"
WEBVIEW2_SDK="$WEBVIEW2_PACKAGES/microsoft.web.webview2/$WEBVIEW2_VERSION"

# The .NET SDK is the machine's own (Debian has no package of it).
require_dotnet() {
  command -v dotnet >/dev/null && return 0
  echo "The WebView2 SDK comes from NuGet through the dotnet command, which is missing" >&2
  return 1
}

restore_webview2_sdk() {
  if [ -f "$WEBVIEW2_SDK/build/native/include/WebView2.h" ] &&
     [ -f "$WEBVIEW2_SDK/build/native/x64/WebView2Loader.dll" ]; then
    return 0
  fi
  require_dotnet
  log "Restoring the WebView2 SDK $WEBVIEW2_VERSION from NuGet"
  local project="$WEBVIEW2_PACKAGES/restore" major
  major="$(dotnet --version | cut -d. -f1)"
  mkdir -p "$project"
  # The target framework only has to be one the machine's SDK knows; nothing is built.
  cat > "$project/webview2-sdk.csproj" <<CSPROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>net$major.0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include="Microsoft.Web.WebView2" Version="[$WEBVIEW2_VERSION]" />
  </ItemGroup>
</Project>
CSPROJ
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$project/webview2-sdk.csproj" --packages "$WEBVIEW2_PACKAGES" >/dev/null
  [ -f "$WEBVIEW2_SDK/build/native/include/WebView2.h" ] || {
    echo "The WebView2 SDK $WEBVIEW2_VERSION was not restored" >&2
    return 1
  }
}
