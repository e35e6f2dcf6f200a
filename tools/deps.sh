# Sourced by tools/demo, tools/install and tools/check: makes sure the Debian
# packages a command needs are installed. As root it installs what is missing
# with apt-get; otherwise it names the packages and stops.
#
#   need_packages PACKAGE...

need_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        echo "Installing: ${missing[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq >/dev/null && apt-get install -y -qq "${missing[@]}" >/dev/null ||
            { echo "apt-get could not install: ${missing[*]}" >&2; exit 1; }
    else
        echo "Please install these packages first:" >&2
        echo "  sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
}

# The packages every build needs.
build_packages=(g++ cmake make pkg-config python3 libncurses-dev)

# The package of clang's runtimes, libFuzzer among them: the meta-package
# that follows the archive's clang where there is one, else the package of
# the installed clang's major version.
clang_rt_package() {
    if dpkg-query -W -f='${Status}' libclang-rt-dev 2>/dev/null | grep -q 'install ok installed' ||
        apt-cache show libclang-rt-dev >/dev/null 2>&1; then
        echo libclang-rt-dev
        return
    fi
    local v
    v=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
    echo "libclang-rt${v:+-$v}-dev"
}

# A locale whose terminal can show Japanese: keep the user's when it can,
# else use C.UTF-8.
japanese_locale() {
    local cs
    cs=$(locale charmap 2>/dev/null)
    case "$cs" in
        UTF-8|EUC-JP|SHIFT_JIS|Shift_JIS|CP932) ;;
        *) export LC_ALL=C.UTF-8 ;;
    esac
}
