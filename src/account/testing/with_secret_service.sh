#!/bin/sh
# Runs a command in a private D-Bus session with fresh HOME and XDG folders.
#   --keyring  gnome-keyring's secret service on the bus, unlocked
#   --none     a bus on which nothing serves secrets, nor can be started to
set -eu
mode=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
case $mode in
  --keyring)
    export ORVANE_TEST_SECRET_SERVICE=keyring
    dbus-run-session -- sh -c \
      'eval "$(printf %s throwaway | gnome-keyring-daemon --unlock --components=secrets)" && "$@"' sh "$@"
    ;;
  --none)
    export ORVANE_TEST_SECRET_SERVICE=none
    dbus-run-session --config-file="$here/bare_session_bus.conf" -- "$@"
    ;;
  *)
    echo "usage: $0 --keyring|--none command..." >&2
    exit 2
    ;;
esac
