#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# One dense round trip of a file over 4 GiB, every byte read, coded and
# written: the 120 MB file of `make end-to-end` (SOURCE repeated up to
# 112000000 bytes, then 8 MiB of random bytes) 37 times, 4454378496 bytes.
# Packs it, checks the entry's length fields and the summary, restores it,
# compares the bytes and prints the time of each step. Needs about 12 GB in
# WORK, which is emptied afterwards. Usage: big_roundtrip.sh ZORV WORK SOURCE...
set -u
zorv=$(realpath "$1")
work=$2
shift 2
fail() { echo "test-big: FAIL: $*"; exit 1; }
now() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }

files=$(find "$@" -type f | sort | xargs realpath)
[ -n "$files" ] || fail "no files in $*"
rm -rf "$work" && mkdir -p "$work/out" || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
{ for n in $(seq 2000); do cat $files; done 2>/dev/null | head -c 112000000; head -c 8388608 /dev/urandom; } > mix
for n in $(seq 37); do cat mix; done > big.bin
rm mix
size=$(stat -c %s big.bin)
[ "$size" -gt 4294967296 ] || fail "big.bin has only $size bytes"

start=$(now)
"$zorv" big.bin big.zorv > pack.screen </dev/null || fail "packing: $(tail -c 300 pack.screen)"
echo "test-big: packed $size bytes in $(took "$start")"
tail -n 1 pack.screen | grep -q "^big.bin  *$size -> $(($(stat -c %s big.zorv) - 8))  big.zorv$" ||
  fail "summary: $(tail -n 1 pack.screen)"
# file_size and reserved: the low and the high 32 bits of the length.
fields=$(od -A n -t u4 -j 24 -N 8 big.zorv | tr -s ' ')
[ "$fields" = " $((size % 4294967296)) $((size / 4294967296))" ] || fail "entry length fields:$fields"

start=$(now)
(cd out && "$zorv" -u ../big.zorv > ../restore.screen </dev/null) || fail "restoring: $(tail -c 300 restore.screen)"
echo "test-big: restored in $(took "$start")"
grep -q "$(printf '#%.0s' $(seq 50))" restore.screen || fail "the bar is not full"
cmp big.bin out/big.bin || fail "restored differently"
echo "test-big: $size bytes through a $(stat -c %s big.zorv)-byte archive and back, byte for byte"
