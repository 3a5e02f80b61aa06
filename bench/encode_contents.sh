#!/bin/sh
# Encodes every content of a list written by write_contents.R with
# kest_encode_raw, context model 0, one after another; the Matroska files go
# to OUT_DIR. Timed as a whole (/usr/bin/time, or paired runs of two builds)
# it gives the pooled encode speed: all raw bytes over all processor time.
#
# Usage: bench/encode_contents.sh KEST_ENCODE_RAW LIST OUT_DIR [EFFORT]
# Without EFFORT kest_encode_raw gets no effort argument (effort 1), so that
# builds from before the effort levels run too.
set -e
[ $# -ge 3 ] || { echo "usage: encode_contents.sh KEST_ENCODE_RAW LIST OUT_DIR [EFFORT]" >&2; exit 2; }
encode=$1
list=$2
out=$3
effort=${4:-}
mkdir -p "$out"
while read -r name raw width height frames slices; do
  # $effort unquoted: no argument at all when it is empty.
  "$encode" "$raw" "$width" "$height" "$slices" "$slices" 0 "$out/$name.mkv" $effort
done < "$list"
