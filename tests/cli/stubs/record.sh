# Sourced by the stubs: appends this call's argument vector to $ZARV_STUB_LOG,
# fields separated by 0x1f and the call ended by 0x1e. A user who can't
# write to the log (a test running zarv as another user) is not recorded.
if [ -n "${ZARV_STUB_LOG:-}" ] && { [ -w "$ZARV_STUB_LOG" ] || { [ ! -e "$ZARV_STUB_LOG" ] && [ -w "$(dirname "$ZARV_STUB_LOG")" ]; }; }; then
  {
    printf '%s' "${0##*/}"
    for arg in "$@"; do printf '\037%s' "$arg"; done
    printf '\036'
  } >>"$ZARV_STUB_LOG"
fi
# ZARV_STUB_FAIL="verb=status ..." makes a call whose first argument is verb
# exit with that status.
for rule in ${ZARV_STUB_FAIL:-}; do
  if [ "${rule%%=*}" = "${1:-}" ]; then
    echo "${0##*/}: $1 failed (stub)" >&2
    exit "${rule#*=}"
  fi
done
