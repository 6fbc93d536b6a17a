#!/usr/bin/env bash
# Installs what the build needs, and with --test what the tests need too; does nothing for what is
# already there. PYTHON names the interpreter (default python3); one that refuses pip installs
# (externally managed, as Debian's own) gets the project's virtual environment .venv instead.
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=""
[ "${1:-}" = "--test" ] && with_tests=1

DEBS=(
  g++ cmake ninja-build ccache pkg-config python3-dev python3-venv
  libboost1.81-dev libboost-url1.81-dev libssl-dev ca-certificates nlohmann-json3-dev libyaml-cpp-dev libyaml-dev
  libre2-dev libicu-dev libfmt-dev libspdlog-dev libgtest-dev libgmock-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
)
# tmux runs the interactive coding-CLI sessions under test; binutils' nm checks the module's symbols.
if [ -n "$with_tests" ]; then
  DEBS+=(tmux binutils)
fi
# clang with libFuzzer only for `make fuzz`; its libstdc++ <expected> needs clang 19 or later.
if [ -n "${NUVRO_FUZZ_DEPS:-}" ]; then
  DEBS+=(clang-19 libclang-rt-19-dev)
fi
# A package whose module has another name is written PACKAGE=MODULE.
PIPS=()
[ -n "$with_tests" ] && PIPS+=(pytest pytest-asyncio pytest-xdist=xdist aiohttp websockets numpy mypy)

missing=()
for p in "${DEBS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

base=$(command -v "${PYTHON:-python3}")
PY=$(bash tools/python.sh "$base")
if [ "$PY" != "$base" ]; then
  # A venv made from another interpreter is made again from this one.
  if [ ! -x "$PY" ] || [ "$("$PY" -c 'import os, sys; print(os.path.realpath(sys._base_executable))')" != \
       "$("$base" -c 'import os, sys; print(os.path.realpath(sys.executable))')" ]; then
    rm -rf .venv
    "$base" -m venv .venv
  fi
fi
need=()
for p in "${PIPS[@]}"; do
  pkg=${p%%=*}; mod=${p#*=}; [ "$p" = "$pkg" ] && mod=${pkg//-/_}
  "$PY" -c "import importlib.util,sys; sys.exit(0 if importlib.util.find_spec('$mod') else 1)" || need+=("$pkg")
done
# The build's own Python packages, at the versions pyproject.toml pins (certifi: the TLS roots
# compiled in); installed again when another version is there.
for pin in $("$PY" -c 'import tomllib; print(*[r for r in tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"] if "==" in r])'); do
  "$PY" -c "import importlib.metadata as m, sys; sys.exit(0 if m.version('${pin%%==*}') == '${pin#*==}' else 1)" 2>/dev/null ||
    need+=("$pin")
done
if ((${#need[@]})); then
  "$PY" -m pip install -q --disable-pip-version-check "${need[@]}"
fi
