# Detects Node.js on PATH and compares its version with STARTKIT_MIN_VERSION (dotted numbers).
# Prints one JSON line.
json_text() {
  printf '%s' "$1" | tr -d '\000-\037' | sed 's/\\/\\\\/g; s/"/\\"/g'
}
# Succeeds when dotted version $1 is at least $2.
version_at_least() {
  have="$1"; want="$2"
  while [ -n "$want" ]; do
    h="${have%%.*}"; w="${want%%.*}"
    h="${h:-0}"; w="${w:-0}"
    case "$h" in *[!0-9]*) h=0 ;; esac
    case "$w" in *[!0-9]*) w=0 ;; esac
    if [ "$h" -gt "$w" ]; then return 0; fi
    if [ "$h" -lt "$w" ]; then return 1; fi
    case "$have" in *.*) have="${have#*.}" ;; *) have="" ;; esac
    case "$want" in *.*) want="${want#*.}" ;; *) want="" ;; esac
  done
  return 0
}
node="$(command -v node 2>/dev/null || true)"
if [ -z "$node" ]; then
  printf '{"status":"missing","message":"Node.js was not found"}\n'
  exit 0
fi
raw="$("$node" --version </dev/null 2>/dev/null | sed -n '/[^[:space:]]/{p;q;}')"
version="${raw#v}"
if [ -z "$version" ]; then
  printf '{"status":"broken","message":"Node.js did not report a version","path":"%s"}\n' "$(json_text "$node")"
  exit 0
fi
min="${STARTKIT_MIN_VERSION:-}"
if [ -n "$min" ] && ! version_at_least "$version" "$min"; then
  printf '{"status":"outdated","message":"Node.js %s is older than %s","version":"%s","path":"%s"}\n' \
    "$(json_text "$version")" "$(json_text "$min")" "$(json_text "$version")" "$(json_text "$node")"
  exit 0
fi
printf '{"status":"ok","message":"Node.js %s is ready","version":"%s","path":"%s"}\n' \
  "$(json_text "$version")" "$(json_text "$version")" "$(json_text "$node")"
