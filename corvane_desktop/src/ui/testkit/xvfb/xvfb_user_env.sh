# Sourced by the window's tests: a scratch folder that goes, with the
# account-backend stand-in the test starts ($backend_pid), when the test
# ends; and a user's environment pointed into it, as a user's session has
# it: no variable of the test, of Qt's platform or of the web engine, a
# profile of its own (PROGRAMDATA, XDG_DATA_HOME, HOME, XDG_RUNTIME_DIR), UTC
# and a UTF-8 locale. Sets $scratch, $backend_pid (empty) and $db (the
# machine's database).
scratch="$(mktemp -d)"
backend_pid=""
cleanup() {
  [[ -n "$backend_pid" ]] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/programdata" "$scratch/xdg" "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY QTWEBENGINE_DISABLE_SANDBOX QTWEBENGINEPROCESS_PATH \
      QTWEBENGINE_CHROMIUM_FLAGS QTWEBENGINE_RESOURCES_PATH CORVANE_NOTIFICATIONS_FILE CORVANE_HOST_ROOT
for name in $(env | sed -n 's/^\(CORVANE_[A-Z0-9_]*\)=.*/\1/p'); do unset "$name"; done
export PROGRAMDATA="$scratch/programdata" XDG_DATA_HOME="$scratch/xdg" HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/runtime" TZ=UTC LANG=C.UTF-8
db="$scratch/programdata/Corvane/corvane.db"
