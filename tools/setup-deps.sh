#!/usr/bin/env bash
# Installs what the build and the tests need; does nothing for what is already there.
set -euo pipefail

DEBS=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev libssl-dev ca-certificates nlohmann-json3-dev libyaml-cpp-dev libyaml-dev
  libre2-dev libicu-dev libfmt-dev libspdlog-dev libgtest-dev libgmock-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev tmux
)
# clang with libFuzzer only for `make fuzz`; its libstdc++ <expected> needs clang 19 or later.
if [ -n "${NUVRO_FUZZ_DEPS:-}" ]; then
  DEBS+=(clang-19 libclang-rt-19-dev)
fi
PIPS=(pytest pytest-asyncio aiohttp websockets)

missing=()
for p in "${DEBS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PY=${PYTHON:-python3}
need=()
for p in "${PIPS[@]}"; do
  "$PY" -c "import importlib.util,sys; sys.exit(0 if importlib.util.find_spec('${p//-/_}') else 1)" || need+=("$p")
done
if ((${#need[@]})); then
  "$PY" -m pip install -q "${need[@]}"
fi
