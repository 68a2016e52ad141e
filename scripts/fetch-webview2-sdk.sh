#!/usr/bin/env bash
# Fetches the vendor's WebView2 SDK (the Microsoft.Web.WebView2 NuGet package) into a folder:
#
#   scripts/fetch-webview2-sdk.sh <version> <sha512 of the .nupkg, hex> <folder>
#
# through the .NET SDK's ordinary restore of a throwaway project that names only that package
# (the registry is the machine's own NuGet configuration). The package is used only when its
# .nupkg matches the SHA-512 given; <folder> then holds the unpacked package (build/native/...)
# and a stamp of what was checked. Quick and offline when the folder already holds it.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 <version> <sha512> <folder>" >&2
  exit 2
fi
VERSION=$1 SHA512=$2 SDK=$3
STAMP=$SDK/.quorvane-pin
WANT="Microsoft.Web.WebView2 $VERSION $SHA512"

log() { echo "fetch-webview2-sdk: $*" >&2; }

if [ "$(cat "$STAMP" 2>/dev/null || true)" = "$WANT" ] &&
  [ -f "$SDK/build/native/include/WebView2.h" ]; then
  exit 0
fi
started=$SECONDS
if ! command -v dotnet >/dev/null; then
  log "the WebView2 SDK comes from the NuGet registry through the .NET SDK's restore, and" \
    "dotnet is not on this machine's PATH"
  exit 1
fi
mkdir -p "$(dirname "$SDK")"
WORK=$(mktemp -d "${SDK%/}.restore.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# Any framework the installed SDK knows will do: the package is native, nothing is built.
framework=net$(dotnet --version | cut -d. -f1).0
cat >"$WORK/restore.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>$framework</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include="Microsoft.Web.WebView2" Version="[$VERSION]" />
  </ItemGroup>
</Project>
EOF
log "Microsoft.Web.WebView2 $VERSION: restoring from NuGet"
if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  dotnet restore "$WORK/restore.csproj" --packages "$WORK/packages" >"$WORK/restore.log" 2>&1; then
  sed 's/^/  /' "$WORK/restore.log" >&2
  log "the NuGet registry did not give Microsoft.Web.WebView2 $VERSION (the restore's output" \
    "is above); the Windows build needs it"
  exit 1
fi
package=$WORK/packages/microsoft.web.webview2/$VERSION
nupkg=$package/microsoft.web.webview2.$VERSION.nupkg
if [ ! -f "$nupkg" ]; then
  log "the restore left no $nupkg"
  exit 1
fi
got=$(sha512sum "$nupkg" | cut -d' ' -f1)
if [ "$got" != "$SHA512" ]; then
  log "Microsoft.Web.WebView2 $VERSION from the NuGet registry is not the pinned package: its" \
    "SHA-512 is $got, the pin says $SHA512. Nothing of it is used."
  exit 1
fi
rm -rf "$SDK"
mv "$package" "$SDK"
echo "$WANT" >"$STAMP"
log "Microsoft.Web.WebView2 $VERSION: checked and unpacked into $SDK in $((SECONDS - started)) s"
