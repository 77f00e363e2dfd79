#!/bin/sh
# Fails when kuvd defines a symbol that only the tools' link substitutes define: the
# substitutes answer every login and credit check with success and must stay out of the daemon.
# Arguments: kuvd, the substitutes' archive or objects (several joined by ':'), then every
# other archive kuvd may link.
set -e
kuvd=$1
subst=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: >"$tmp/subst"
for s in $(echo "$subst" | tr ':' ' '); do
    nm --defined-only -g "$s" 2>/dev/null | awk 'NF==3 {print $3}' >>"$tmp/subst"
done
sort -u -o "$tmp/subst" "$tmp/subst"
: >"$tmp/others"
for a in "$@"; do
    nm --defined-only -g "$a" 2>/dev/null | awk 'NF==3 {print $3}' >>"$tmp/others"
done
sort -u -o "$tmp/others" "$tmp/others"
comm -23 "$tmp/subst" "$tmp/others" >"$tmp/only"
# Every substitute object carries a marker symbol of its own.
grep '^kuv_tool_substitute_' "$tmp/subst" >>"$tmp/only" || { echo "no markers found"; exit 1; }
sort -u -o "$tmp/only" "$tmp/only"
nm --defined-only "$kuvd" | awk 'NF==3 {print $3}' | sort -u >"$tmp/kuvd"
comm -12 "$tmp/only" "$tmp/kuvd" >"$tmp/bad"
if [ -s "$tmp/bad" ]; then
    echo "kuvd carries link substitutes of the tools:"
    cat "$tmp/bad"
    exit 1
fi
echo "kuvd carries none of the $(wc -l <"$tmp/only") substitute-only symbols"
