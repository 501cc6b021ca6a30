# Detects the program STARTKIT_PROGRAM: first in the item's managed folder (when the item is
# managed), then on PATH; asks it for its version with STARTKIT_VERSION_ARG. Prints one JSON line.
json_text() {
  printf '%s' "$1" | tr -d '\000-\037' | sed 's/\\/\\\\/g; s/"/\\"/g'
}
program="${STARTKIT_PROGRAM:-}"
if [ -z "$program" ]; then
  printf '{"status":"blocked","message":"No program is configured for %s"}\n' "$(json_text "${STARTKIT_ITEM_ID:-}")"
  exit 0
fi
found=""
if [ "${STARTKIT_ITEM_MANAGED:-false}" = "true" ] && [ -n "${STARTKIT_PLUGIN_BIN_DIR:-}" ] \
  && [ -x "$STARTKIT_PLUGIN_BIN_DIR/$program" ]; then
  found="$STARTKIT_PLUGIN_BIN_DIR/$program"
fi
if [ -z "$found" ]; then
  found="$(command -v -- "$program" 2>/dev/null || true)"
fi
if [ -z "$found" ]; then
  actions='[]'
  if [ "${STARTKIT_CAN_INSTALL:-false}" = "true" ]; then actions='["install"]'; fi
  printf '{"status":"missing","message":"%s was not found","actions":%s}\n' "$(json_text "$program")" "$actions"
  exit 0
fi
if [ -n "${STARTKIT_VERSION_ARG:-}" ]; then
  version="$("$found" "$STARTKIT_VERSION_ARG" </dev/null 2>&1 | sed -n '/[^[:space:]]/{p;q;}')"
else
  version=""
fi
if [ -z "$version" ]; then
  printf '{"status":"broken","message":"%s did not report a version","path":"%s"}\n' "$(json_text "$program")" "$(json_text "$found")"
  exit 0
fi
printf '{"status":"ok","message":"%s is ready","version":"%s","path":"%s"}\n' "$(json_text "$program")" "$(json_text "$version")" "$(json_text "$found")"
