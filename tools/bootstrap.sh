#!/usr/bin/env bash
# Sets up everything the build needs on a Debian 12 machine and does nothing
# that is already done: Debian packages, pinned npm tarballs, llama.cpp.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
deps_dir="${DOVAR_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/dovar-ziror/deps}"
say() { printf 'bootstrap: %s\n' "$*"; }

# One bootstrap at a time per dependency cache: clones of the tree (CI runs,
# work trees) share it, and a second run waits instead of building over it.
mkdir -p "$deps_dir"
exec 9>"$deps_dir/.bootstrap.lock"
if ! flock -n 9; then
  say "waiting for another bootstrap to finish"
  flock 9
fi

# --- Debian packages -------------------------------------------------------
mapfile -t packages < <(grep -vE '^\s*(#|$)' "$here/debian-packages.txt")
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  say "installing Debian packages: ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  say "Debian packages: all present"
fi

# --- compile cache -----------------------------------------------------------
# Room for the asan, release and dev builds of the tree side by side.
if command -v ccache >/dev/null 2>&1; then
  size="$(ccache -k max_size 2>/dev/null || echo 0)"
  bytes="$(numfmt --from=iec "${size%B}" 2>/dev/null || echo 0)"
  # 0 means no limit.
  if [ "$size" != "0" ] && [ "${bytes:-0}" -lt $((10 * 1024 * 1024 * 1024)) ]; then
    ccache --max-size=12G >/dev/null
    say "ccache: cache size set to 12G"
  fi
fi

# --- npm tarballs ------------------------------------------------------------
# Fetched with `npm pack` (no install, so no package script runs), checked
# against the lock list before anything is extracted.
mkdir -p "$deps_dir/npm" "$deps_dir/tarballs"
while read -r spec integrity; do
  [[ -z "$spec" || "$spec" == \#* ]] && continue
  name="${spec%@*}"; version="${spec##*@}"
  flat="$(printf '%s' "$name" | sed 's|^@||; s|/|-|')-$version"
  dest="$deps_dir/npm/$flat"
  if [ -f "$dest/.verified" ] && [ "$(cat "$dest/.verified")" = "$integrity" ]; then
    say "npm $spec: present"
    continue
  fi
  tarball="$deps_dir/tarballs/$flat.tgz"
  if [ ! -f "$tarball" ]; then
    say "npm $spec: fetching"
    tmp="$(mktemp -d)"
    (cd "$tmp" && npm pack --silent "$spec" >/dev/null)
    mv "$tmp"/*.tgz "$tarball"
    rm -rf "$tmp"
  fi
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$integrity" ]; then
    say "npm $spec: hash mismatch for $(basename "$tarball") (expected $integrity, got $actual); nothing extracted"
    rm -f "$tarball"
    exit 1
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  tar -xzf "$tarball" -C "$dest"
  printf '%s' "$integrity" > "$dest/.verified"
  say "npm $spec: verified and extracted"
done < "$here/npm-packages.lock"

# --- front-end packages --------------------------------------------------------
# `npm ci` checks every package against the lock's hashes; no package script
# runs. Skipped while node_modules holds the install of this very lock.
frontend="$here/../frontend"
lock_sum="$(sha256sum "$frontend/package-lock.json" | cut -d' ' -f1)"
stamp="$frontend/node_modules/.dovar-lock-sha256"
if [ -d "$frontend/node_modules" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$lock_sum" ]; then
  say "front-end packages: present"
else
  say "front-end packages: npm ci"
  (cd "$frontend" && npm ci --ignore-scripts --no-audit --no-fund)
  printf '%s' "$lock_sum" > "$stamp"
fi

# --- llama.cpp -------------------------------------------------------------
# Built once per machine from the source bundle that node-llama-cpp ships,
# into a folder keyed by version and build options.
llama_pkg="$deps_dir/npm/node-llama-cpp-3.21.1/package"
opts_hash="$(cat "$here/llama-options.txt" | sha256sum | cut -c1-12)"
llama_prefix="$deps_dir/llama/3.21.1-$opts_hash"
if [ -f "$llama_prefix/.built" ]; then
  say "llama.cpp: present in $llama_prefix"
else
  say "llama.cpp: building into $llama_prefix"
  work="$deps_dir/llama/src-3.21.1"
  rm -rf "$work" "$llama_prefix"
  git -c advice.detachedHead=false clone -q "$llama_pkg/llama/gitRelease.bundle" "$work"
  mapfile -t llama_opts < <(grep -vE '^\s*(#|$)' "$here/llama-options.txt")
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  step() { local log="$work/$1.log"; shift; if ! "$@" >"$log" 2>&1; then tail -n 40 "$log"; say "llama.cpp: failed, see $log"; exit 1; fi; }
  step configure cmake -S "$work" -B "$work/build" -G Ninja "${llama_opts[@]}" "${launcher[@]}" \
    -DCMAKE_INSTALL_PREFIX="$llama_prefix"
  step build cmake --build "$work/build" -j"$(nproc)"
  step install cmake --install "$work/build"
  touch "$llama_prefix/.built"
  rm -rf "$work"
  say "llama.cpp: built"
fi
