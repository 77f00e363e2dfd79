#!/bin/sh
# The install rule as the README gives it: `cmake --install <build> --prefix <dir>` puts kuvd
# in sbin/, the five tools in bin/ and the example base directory with its service unit in
# share/doc/kuv/examples/ (its password files with mode 0600); each installed program runs
# (--help ends with 0).
# Argument: the build directory.
set -e
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/out" 2>&1 || { cat "$tmp/out"; exit 1; }
fail=0
for p in sbin/kuvd bin/kuvsend bin/kuvclient bin/kuvstat bin/kuvlfa bin/hostprobe; do
    if [ ! -x "$tmp/prefix/$p" ]; then
        echo "not installed: $p"
        fail=1
    elif ! KUVDIR="$tmp" "$tmp/prefix/$p" --help >/dev/null 2>&1; then
        echo "installed but does not run: $p --help"
        fail=1
    fi
done
for f in server.cfg users.txt routing.txt client.cfg kuvd.service; do
    [ -f "$tmp/prefix/share/doc/kuv/examples/$f" ] || { echo "not installed: examples/$f"; fail=1; }
done
# The files with passwords are for their owner's eyes alone: kuvd and the tools warn otherwise.
for f in users.txt client.cfg; do
    mode=$(stat -c %a "$tmp/prefix/share/doc/kuv/examples/$f" 2>/dev/null || echo missing)
    [ "$mode" = 600 ] || { echo "examples/$f installed with mode $mode, not 600"; fail=1; }
done
exit $fail
