#!/usr/bin/env bash
# Installs what is missing, builds rapt and runs it with the given arguments.
# Without arguments it runs a demo that needs no network: nginx on 127.0.0.1
# serves a generated file and rapt downloads it, showing the banner, the
# progress lines and the summary, then checks the copy byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target rapt >&2
rapt=$PWD/build/release/cmd/quayc/rapt

if (($# > 0)); then
  exec "$rapt" "$@"
fi

source scripts/local_nginx.sh
work=$(mktemp -d /tmp/rapt-demo.XXXXXX)
cleanup() { local_nginx_stop "$work"; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/www"
head -c $((96 << 20)) /dev/urandom >"$work/www/demo.bin"
# 8 MB/s per connection, so the download lasts a few seconds and the
# once-a-second progress lines show.
local_nginx_start "$work" "$work/www" 8m
url=http://127.0.0.1:$LOCAL_NGINX_PORT/demo.bin
echo "demo: $rapt -u $url -o $work/demo.bin -t 3" >&2
(cd "$work" && "$rapt" -u "$url" -o "$work/demo.bin" -t 3)
if cmp -s "$work/www/demo.bin" "$work/demo.bin"; then
  echo "demo: the copy is identical to the served file ($(sha256sum <"$work/demo.bin" | cut -c1-16)...)" >&2
else
  echo "demo: the copy differs from the served file" >&2
  exit 1
fi
