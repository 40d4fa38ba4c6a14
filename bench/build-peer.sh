#!/bin/sh
# Builds the benchmark's peer, SUNDIALS CVODE, from Debian's source package
# of the same version as libsundials-dev, with -O2 like the solver, into
# $1 (a prefix: include/ and lib/ with static libraries).
#
# Debian's binary SUNDIALS libraries are compiled without optimisation, so
# timing against them would flatter the solver. The source package is the
# same code as those libraries. As root, the script adds Debian's deb-src
# entries when they are missing (the same archive the machine already uses)
# and installs dpkg-dev for apt-get source.
set -eu

prefix=$1
work=$(dirname "$prefix")/peer-src
if [ -f "$prefix/lib/libsundials_cvode.a" ]; then
    exit 0
fi

mkdir -p "$work"
cd "$work"
if ! ls sundials_*.orig.tar.* >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then
        if ! grep -qs 'deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null; then
            sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
                > /etc/apt/sources.list.d/tovi-bench-deb-src.sources
        fi
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        command -v dpkg-source >/dev/null || apt-get install -y -qq dpkg-dev >/dev/null
    fi
    version=$(dpkg-query -W -f '${source:Version}' libsundials-dev)
    apt-get source -qq --download-only "sundials=$version"
fi

rm -rf src build
mkdir src build
tar xf sundials_*.orig.tar.* -C src --strip-components=1
cmake -S src -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O2 \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
    -DBUILD_ARKODE=OFF -DBUILD_CVODES=OFF -DBUILD_IDA=OFF -DBUILD_IDAS=OFF \
    -DBUILD_KINSOL=OFF -DEXAMPLES_ENABLE_C=OFF -DEXAMPLES_INSTALL=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
cmake --install build >/dev/null
echo "built SUNDIALS from Debian's source package with -O2 into $prefix"
