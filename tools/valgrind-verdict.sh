#!/usr/bin/env bash
# Reads valgrind logs of R runs and fails, printing the offending reports,
# when one holds an invalid read or write (wherever it happened) or an error
# or a definitely lost block whose stack passes through KEST's library.
# Usage: tools/valgrind-verdict.sh <log> ...
set -euo pipefail
[ $# -gt 0 ] || { echo "valgrind-verdict: no logs" >&2; exit 1; }

# A frame in KEST names the library when it has no debugging information,
# else a function of ours or one of our source files and its line.
root=$(cd "$(dirname "$0")/.." && pwd)
files=$(cd "$root/src" && ls *.cpp */*.cpp | xargs -n1 basename | sed 's/\./\\./' | paste -sd'|')
ours="KEST\\.so|kest::|R_kest_|R_init_KEST|\\(($files):[0-9]+\\)"

# A report is the lines from its headline to the next line holding only the
# "==pid==" prefix.
awk -v ours="$ours" '
  function flush() {
    if (report == "") return
    kest = report ~ ours
    if (headline ~ /Invalid (read|write)/ || (kest && headline !~ /(indirectly|possibly) lost|still reachable/)) {
      bad++
      print report
    }
    if (kest) through_kest++
    report = ""
  }
  /^==[0-9]+== *$/ { flush(); next }
  /^==[0-9]+== [A-Z0-9]/ && report == "" {
    if ($0 ~ /Invalid (read|write)|uninitialised|Conditional jump|Syscall param|free\(\)|Mismatched|definitely lost in loss record|Source and destination overlap|Argument .* of function/) {
      headline = $0; report = $0; next
    }
  }
  report != "" { report = report "\n" $0 }
  END {
    flush()
    printf "valgrind: %d logs, %d reports through KEST, %d that fail the check\n", ARGC - 1, through_kest, bad
    exit bad > 0
  }
' "$@"
