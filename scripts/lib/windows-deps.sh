# The Windows build's third-party code, cross-built once from Debian's own source
# packages into build-windows/deps: nlohmann json (headers), libsodium, libidn2 with
# its bundled libunistring, and GoogleTest. Each package is rebuilt only when its
# Debian source version or the cross compiler changes (a stamp per version).
# Sourced by scripts/lib/windows.sh, not run.

WIN_TRIPLE=x86_64-w64-mingw32
WIN_DEPS="$WIN_BUILD/deps"
WIN_PREFIX="$WIN_DEPS/$WIN_TRIPLE"
WIN_LICENSES="$WIN_BUILD/licenses"

# apt-get source needs a deb-src entry; it mirrors the machine's existing Debian
# entries (same mirrors, suites and components), so the sources match the binaries.
ensure_deb_src() {
  if apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -q '^Sources$'; then
    return 0
  fi
  local entry=/etc/apt/sources.list.d/quillmoor-deb-src.sources
  local made=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    made="$(sed -n '/^Types:.*\bdeb\b/,/^$/p' /etc/apt/sources.list.d/debian.sources |
      sed 's/^Types:.*/Types: deb-src/')"
  fi
  if [ -z "$made" ] && [ -f /etc/apt/sources.list ]; then
    made="$(grep -E '^deb[[:space:]]' /etc/apt/sources.list | sed 's/^deb[[:space:]]/deb-src /')"
    entry=/etc/apt/sources.list.d/quillmoor-deb-src.list
  fi
  [ -n "$made" ] || { echo "No Debian entry to mirror as deb-src" >&2; return 1; }
  log "Adding Debian source entries ($entry)"
  printf '%s\n' "$made" | as_root tee "$entry" >/dev/null
  as_root apt-get update -q
}

# The newest version of a source package the entries offer.
source_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n 1
}

# Unpacks a source package (with Debian's patches) into $WIN_DEPS/src; echoes its folder.
unpack_source() {
  local package="$1" version="$2" dir="$WIN_DEPS/src/$1-$2"
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir" "$WIN_DEPS/download/$package"
    mkdir -p "$WIN_DEPS/download/$package" "$WIN_DEPS/src"
    (cd "$WIN_DEPS/download/$package" && apt-get source -q --only-source "$package=$version" >/dev/null)
    local unpacked
    unpacked="$(find "$WIN_DEPS/download/$package" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
    mv "$unpacked" "$dir"
    rm -rf "$WIN_DEPS/download/$package"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

# Copies a package's licence texts next to the build output.
keep_licenses() {
  local name="$1" dir="$2"; shift 2
  mkdir -p "$WIN_LICENSES/$name"
  local file
  for file in "$@" debian/copyright; do
    [ -f "$dir/$file" ] && cp "$dir/$file" "$WIN_LICENSES/$name/$(echo "$file" | tr / _)"
  done
}

# Each package's licence texts: its folder in licenses/, then its files.
licenses_of() {
  case "$1" in
    nlohmann-json3) echo "nlohmann-json LICENSE.MIT" ;;
    libsodium) echo "libsodium LICENSE" ;;
    libidn2) echo "libidn2 COPYING COPYING.LESSERv3 COPYINGv2 COPYING.unicode" ;;
    googletest) echo "googletest LICENSE" ;;
  esac
}

keep_package_licenses() {
  local package="$1" dir="$2" names
  read -r -a names <<< "$(licenses_of "$package")"
  keep_licenses "${names[0]}" "$dir" "${names[@]:1}"
}

# Whether the build output lacks a package's licence texts (a cache copied without them).
licenses_missing() {
  local names
  read -r -a names <<< "$(licenses_of "$1")"
  [ ! -d "$WIN_LICENSES/${names[0]}" ]
}

build_nlohmann_json() {
  local dir="$1"
  cmake -S "$dir" -B "$dir/_build" -G Ninja -DCMAKE_INSTALL_PREFIX="$WIN_PREFIX" \
    -DJSON_BuildTests=OFF -DJSON_Install=ON >/dev/null
  cmake --build "$dir/_build" --target install >/dev/null
  keep_package_licenses nlohmann-json3 "$dir"
}

build_libsodium() {
  local dir="$1"
  (cd "$dir" &&
    { [ -x configure ] || ./autogen.sh -s >/dev/null 2>&1 || autoreconf -fi >/dev/null; } &&
    ./configure -q --host="$WIN_TRIPLE" --prefix="$WIN_PREFIX" --disable-shared --enable-static \
      --disable-ssp --disable-dependency-tracking --with-pic=no CFLAGS="-O2" >/dev/null &&
    make -s -j"$JOBS" >/dev/null && make -s install >/dev/null)
  keep_package_licenses libsodium "$dir"
}

build_libidn2() {
  local dir="$1"
  # Only the library: the command-line tool and the manuals are not needed. With no
  # libunistring for Windows on the machine, configure takes the bundled one.
  (cd "$dir" &&
    ./configure -q --host="$WIN_TRIPLE" --prefix="$WIN_PREFIX" --disable-shared --enable-static \
      --disable-nls --disable-doc --disable-valgrind-tests \
      --disable-dependency-tracking --without-libiconv-prefix CFLAGS="-O2" >/dev/null &&
    make -s -j"$JOBS" -C gl >/dev/null && make -s -j"$JOBS" -C unistring >/dev/null &&
    make -s -j"$JOBS" -C lib >/dev/null && make -s -C lib install >/dev/null &&
    mkdir -p "$WIN_PREFIX/lib/pkgconfig" && cp libidn2.pc "$WIN_PREFIX/lib/pkgconfig/")
  keep_package_licenses libidn2 "$dir"
}

build_googletest() {
  local dir="$1"
  cmake -S "$dir" -B "$dir/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$WIN_PREFIX" -DBUILD_GMOCK=ON \
    -Dgtest_force_shared_crt=ON >/dev/null
  cmake --build "$dir/_build" --target install --parallel "$JOBS" >/dev/null
  keep_package_licenses googletest "$dir"
}

# One package: skipped when its stamp (source version + compiler) is there.
build_dependency() {
  local package="$1" builder="$2" version compiler stamp dir
  version="$(source_version "$package")"
  compiler="$("$WIN_TRIPLE-gcc-posix" -dumpversion)"
  if [ -z "$version" ]; then
    # No source index (the entry was removed): a package built before is kept.
    compgen -G "$WIN_DEPS/stamps/$package-*-gcc$compiler" >/dev/null && return 0
    echo "No Debian source for $package" >&2
    return 1
  fi
  stamp="$WIN_DEPS/stamps/$package-$version-gcc$compiler"
  if [ -f "$stamp" ]; then
    # Built before; only the licence texts are taken again when they are missing.
    if licenses_missing "$package"; then
      dir="$(unpack_source "$package" "$version")"
      keep_package_licenses "$package" "$dir"
      rm -rf "$dir"
    fi
    return 0
  fi
  log "Cross-building $package $version for Windows"
  dir="$(unpack_source "$package" "$version")"
  "$builder" "$dir"
  rm -f "$WIN_DEPS/stamps/$package"-*
  mkdir -p "$WIN_DEPS/stamps"
  echo "$version" > "$stamp"
  rm -rf "$dir"
}

build_windows_dependencies() {
  mkdir -p "$WIN_DEPS"
  # Nothing to fetch when every stamp is there (a second run reads no index).
  local need_sources=""
  local package
  for package in nlohmann-json3 libsodium libidn2 googletest; do
    compgen -G "$WIN_DEPS/stamps/$package-*" >/dev/null && ! licenses_missing "$package" || need_sources=1
  done
  [ -z "$need_sources" ] || ensure_deb_src
  build_dependency nlohmann-json3 build_nlohmann_json
  # The two autotools builds spend much of their time in serial configure runs: side
  # by side they keep both cores busy.
  local sodium idn failed=0
  build_dependency libsodium build_libsodium &
  sodium=$!
  JOBS=1 build_dependency libidn2 build_libidn2 &
  idn=$!
  wait "$sodium" || failed=1
  wait "$idn" || failed=1
  [ "$failed" -eq 0 ] || { echo "A library for Windows did not build" >&2; return 1; }
  build_dependency googletest build_googletest
}
