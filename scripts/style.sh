#!/usr/bin/env bash
# Checks of habit over the files git tracks, each one a pass or a failure:
# - clang-format (Debian 12's, version 14) in dry-run mode over every C++ source and header:
#   `.clang-format` is the style;
# - codespell over the sources, scripts, docs and expected outputs (not the fuzz seeds nor the
#   test keys, which are bytes, not text).
# Prints every finding as FILE:LINE: ..., then one line per check, "style: ok: CHECK ..." or
# "style: FAILED: CHECK ...". Exit status 1 on any finding.
#
#   scripts/style.sh          # check
#   scripts/style.sh --fix    # format every C++ file in place with clang-format, then check
#
# The system's own console and panel texts keep their misspellings: .codespell-ignore lists
# them (and a few names of ours) as exact text that the spelling check passes over; the rest
# of each line is still checked.
#
# Without clang-format or codespell the script says so on one "style: skipped:" line and exits
# 0, or under CI=true on one "style: FAILED:" line and exits 1.
set -uo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
  '') ;;
  --fix) fix=1 ;;
  *) echo "style: unknown argument '$1' (--fix or nothing)" >&2; exit 2 ;;
esac

# skip WHY: a skip outside CI, a failure under CI=true (CI must not pass unchecked).
skip() {
  if [ "${CI:-}" = true ]; then
    echo "style: FAILED: $1 (CI=true: the style phase may not be skipped)"
    exit 1
  fi
  echo "style: skipped: $1"
  exit 0
}

format=${CLANG_FORMAT:-}
if [ -z "$format" ]; then
  format=clang-format
  command -v clang-format-14 >/dev/null 2>&1 && format=clang-format-14
fi
command -v "$format" >/dev/null 2>&1 || skip "$format not found (install clang-format)"
command -v codespell >/dev/null 2>&1 || skip "codespell not found (install codespell)"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || skip "not a git checkout"

# tracked PATHSPEC...: the tracked files that are there (a deletion not yet committed is not).
tracked() {
  git ls-files -z -- "$@" | while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done
}
mapfile -d '' cxx < <(tracked '*.cpp' '*.h' '*.cc' '*.hpp')
mapfile -d '' text < <(tracked . ':!:fuzz/corpus/' ':!:tests/data/keys/')
failed=0
# findings N: "1 finding" or "N findings".
findings() { [ "$1" -eq 1 ] && echo "1 finding" || echo "$1 findings"; }

if [ "$fix" = 1 ]; then
  "$format" -i -- "${cxx[@]}"
fi

# clang-format: one finding per place it would change, as FILE:LINE.
out=$("$format" --dry-run -Werror -- "${cxx[@]}" 2>&1)
rc=$?
found=$(printf '%s\n' "$out" | sed -n 's/^\([^ :]*:[0-9]*\):[0-9]*: error: code should be clang-formatted.*/\1: not as clang-format lays it out/p' | uniq)
if [ "$rc" -eq 0 ]; then
  echo "style: ok: clang-format ($("$format" --version | sed -n 's/.*version \([0-9.]*\).*/\1/p'), ${#cxx[@]} files)"
else
  # A failure that is not a finding (a tool error) is shown as it came.
  [ -n "$found" ] && printf '%s\n' "$found" || printf '%s\n' "$out"
  files=$(printf '%s\n' "$found" | sed -n 's/:.*//p' | sort -u | grep -c .)
  echo "style: FAILED: clang-format: $(findings "$(printf '%s\n' "$found" | grep -c .)") in $files of ${#cxx[@]} files (scripts/style.sh --fix formats them)"
  failed=1
fi

# codespell: the ignore list's pieces become one pattern that the check reads as blanks.
ignore=$(python3 - .codespell-ignore <<'EOF'
import re, sys
pieces = [l.rstrip("\n") for l in open(sys.argv[1], encoding="utf-8")]
pieces = [p for p in pieces if p.strip() and not p.startswith("#")]
def whole(p):
    # A piece that starts or ends with a word character matches only as whole words.
    return ((r"(?<![\w'-])" if re.match(r"\w", p) else "") + re.escape(p) +
            (r"(?![\w'-])" if re.search(r"\w$", p) else ""))
print("|".join(whole(p) for p in pieces) or "(?!)")
EOF
)
if [ -z "$ignore" ]; then
  echo "style: FAILED: codespell: .codespell-ignore could not be read"
  exit 1
fi
out=$(codespell -q 3 --ignore-regex "$ignore" -- "${text[@]}" 2>&1)
rc=$?
if [ "$rc" -eq 0 ]; then
  echo "style: ok: codespell ($(codespell --version), ${#text[@]} files)"
else
  printf '%s\n' "$out"
  echo "style: FAILED: codespell: $(findings "$(printf '%s\n' "$out" | grep -c ' ==> ')") (fix the spelling, or put a text of the system's own into .codespell-ignore exactly as it stands)"
  failed=1
fi

exit "$failed"
