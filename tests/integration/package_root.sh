# Throwaway roots for the Debian package: a minimal tree of this machine's
# own programs in which dpkg runs the maintainer scripts chrooted, and in
# which the installed programs can run. Sourced by the package tests.
#
# root DIR [tmpfiles] [uucp] [systemd]: a minimal tree; "systemd" puts
# /run/systemd/system there and systemctl and deb-systemd-invoke that
# record their arguments in /var/log/calls.
libs() { # libs ROOT PROGRAM-PATH: the program's libraries into the root
  local lib
  for lib in $(ldd "$2" 2>/dev/null | grep -o '/[^ ]*'); do
    [ -e "$1$lib" ] && continue
    mkdir -p "$1$(dirname "$lib")"
    cp -L "$lib" "$1$lib"
  done
}
copy() { # copy ROOT PROGRAM-PATH...: the programs and their libraries
  local root=$1 program
  shift
  for program in "$@"; do
    mkdir -p "$root$(dirname "$program")"
    cp -L "$program" "$root$program"
    libs "$root" "$program"
  done
}
root() {
  local r=$1 d
  shift
  mkdir -p "$r"/usr/{bin,sbin,lib,lib64} "$r"/etc "$r"/var/lib/dpkg/{info,updates,triggers} "$r"/var/log "$r"/tmp "$r"/run "$r"/dev "$r"/proc
  for d in bin sbin lib lib64; do ln -s "usr/$d" "$r/$d"; done
  touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
  mknod -m 666 "$r/dev/null" c 1 3
  chmod 1777 "$r/tmp"
  local programs=() p
  for p in dash getent dpkg-statoverride mkdir chown chmod rm rmdir cat; do programs+=("$(command -v "$p")"); done
  copy "$r" "${programs[@]}"
  ln -s dash "$r/usr/bin/sh"
  printf 'passwd: files\ngroup: files\n' >"$r/etc/nsswitch.conf"
  getent passwd root >"$r/etc/passwd"
  getent group root >"$r/etc/group"
  for p in "$@"; do
    case $p in
    tmpfiles)
      # The real one, its calls and results recorded.
      copy "$r" "$(command -v systemd-tmpfiles)"
      mv "$r/usr/bin/systemd-tmpfiles" "$r/usr/bin/systemd-tmpfiles.real"
      printf '#!/bin/sh\nsystemd-tmpfiles.real "$@"; rc=$?\necho "systemd-tmpfiles $* -> $rc" >>/var/log/calls\nexit $rc\n' \
        >"$r/usr/bin/systemd-tmpfiles"
      chmod 755 "$r/usr/bin/systemd-tmpfiles"
      ;;
    uucp)
      getent passwd uucp >>"$r/etc/passwd"
      getent group uucp >>"$r/etc/group"
      ;;
    systemd)
      mkdir -p "$r/run/systemd/system"
      for d in systemctl deb-systemd-invoke; do
        printf '#!/bin/sh\necho "%s $*" >>/var/log/calls\n' "$d" >"$r/usr/bin/$d"
        chmod 755 "$r/usr/bin/$d"
      done
      ;;
    esac
  done
  touch "$r/var/log/calls"
}
dpkg_in() { # dpkg_in ROOT ARGS...: output in OUT
  # A mount and PID namespace of its own gives the root a /proc (that
  # systemd-tmpfiles needs), gone with the namespace.
  OUT=$(unshare --mount --pid --fork --mount-proc="$1/proc" \
    dpkg --root="$1" --force-depends --force-confold "${@:2}" 2>&1)
}
