# SPDX-License-Identifier: MIT
# Sourced by every script in .ci: the Debian packages that CI relies on and
# the include paths of quorvel's sources, each stated here only.

# Every package a .ci script needs, for all of them at once: a fresh
# Debian 12 machine gets the lot on the first run.
ci_packages=(cmake make g++ pkg-config libgtest-dev libbenchmark-dev clang libclang-rt-14-dev valgrind
    clang-format clang-tidy cppcheck doxygen
    gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
    qemu-system-arm gcc-multilib g++-multilib
    gcc-riscv64-unknown-elf binutils-riscv64-unknown-elf picolibc-riscv64-unknown-elf qemu-system-misc
    gcc-avr avr-libc binutils-avr simavr arduino-builder arduino-core-avr arduino-ctags
    googletest mosquitto mosquitto-clients libmosquitto-dev
    rabbitmq-server                # the bridge tests on a second broker (its MQTT plugin)
    openssl                        # the secured-broker tests make their certificates with it
    iproute2 nftables vde2         # the network tests' namespaces, partitions and links with delay
    libboost-dev libsigc++-3.0-dev # the benchmark's peers, so that the static checks parse their sources
    gnuplot-nox # the charts of bench/run and bench/target/run
    python3)    # the interrupt-coverage check, the cost guard, the network tests, the benchmarks' tables

# The include directories of quorvel's own headers, for tools that read a
# source without its CMake compile command (.ci/lint's fallback).
ci_include_dirs=(router bridge board board/avr bench bench/target bench/bind tests/model tests/bridge
    tests/model/replay)

# Installs whatever of ci_packages is missing (as root), or names it.
ci_install_packages() {
    local missing=() package
    for package in "${ci_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (install them, or run as root)" >&2
        exit 1
    fi
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}
