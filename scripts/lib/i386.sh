# Sourced by the scripts that run Windows programs under Wine: whether this
# machine runs 32-bit programs, and how. The program ships as i686, so that
# is what the tests and the demo run where they can; some kernels run no
# 32-bit programs at all, and with qemu-user's binfmt entry they run only
# emulated, at about 100 s per Wine start.
#
#   i386_detect       sets i386_mode to native, emulated or none, and
#                     i386_note to one line saying why when it is not native
#   i386_choose       the same, but SELFPATCH_I386 (native, emulated or none)
#                     forces the mode when it is set, also on a machine that
#                     could do more; returns 2 for any other value
#   i386_register     root only: installs qemu-user-static and registers its
#                     i386 entry with binfmt_misc where 32-bit programs do
#                     not run; never removes or changes an entry that is there
#   wine_arch_for MODE  the width of the Windows programs that whole suites
#                     run in that mode: i686 natively, else x86_64

i386_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
i386_binfmt=/proc/sys/fs/binfmt_misc
i386_note=

# i386_probe: runs a tiny i386 program; sets i386_claim to the binfmt entry
# that would run it (empty: the kernel itself). 0 when it ran and said so.
i386_probe() {
  local dir out
  dir=$(mktemp -d)
  i386_claim=$(python3 "$i386_lib/i386_probe.py" "$dir/probe" 2>/dev/null)
  out=$("$dir/probe" 2>/dev/null)
  local rc=$?
  rm -rf "$dir"
  [ "$rc" = 0 ] && [ "$out" = i386 ]
}

i386_detect() {
  i386_note=
  if i386_probe; then
    i386_mode=native
    [ -z "$i386_claim" ] && return
    i386_mode=emulated
    i386_note="32-bit programs run through the binfmt_misc entry $i386_claim"
    return
  fi
  i386_mode=none
  if [ -n "$i386_claim" ]; then
    i386_note="the binfmt_misc entry $i386_claim claims 32-bit programs but does not run them"
  else
    i386_note="this kernel runs no 32-bit programs, and no emulator is registered for them"
  fi
}

i386_choose() {
  case ${SELFPATCH_I386:-} in
    native|emulated|none) i386_mode=$SELFPATCH_I386 i386_note="forced by SELFPATCH_I386" ;;
    '') i386_detect ;;
    *) echo "SELFPATCH_I386 must be native, emulated or none, not '$SELFPATCH_I386'" >&2; return 2 ;;
  esac
}

wine_arch_for() {
  case $1 in native) echo i686 ;; *) echo x86_64 ;; esac
}

# The i386 entry as qemu's qemu-binfmt-conf.sh lists it; flag F opens the
# interpreter now, so it works in other mount namespaces and chroots too.
i386_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
i386_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
i386_qemu=/usr/bin/qemu-i386-static

# i386_register: one line on stderr says what it did or why it could not.
i386_register() {
  i386_probe && return 0
  if [ -n "$i386_claim" ]; then
    echo "i386: the binfmt_misc entry $i386_claim does not run 32-bit programs; leaving it as it is" >&2
    return 1
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "i386: this kernel runs no 32-bit programs; registering qemu for them needs root, going on without" >&2
    return 1
  fi
  if [ ! -x "$i386_qemu" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      qemu-user-static >/dev/null 2>&1 ||
      { echo "i386: could not install qemu-user-static; going on without 32-bit programs" >&2; return 1; }
  fi
  if [ ! -e "$i386_binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$i386_binfmt" 2>/dev/null ||
      { echo "i386: binfmt_misc cannot be mounted here; going on without 32-bit programs" >&2; return 1; }
  fi
  if [ -e "$i386_binfmt/qemu-i386" ]; then
    if [ "$(head -n 1 "$i386_binfmt/qemu-i386")" = disabled ]; then
      # Someone turned it off on purpose; that choice is theirs.
      echo "i386: the binfmt_misc entry qemu-i386 is there but disabled; leaving it as it is" >&2
    else
      echo "i386: a binfmt_misc entry qemu-i386 is there but does not take these programs; leaving it as it is" >&2
    fi
    return 1
  fi
  printf '%s' ":qemu-i386:M::$i386_magic:$i386_mask:$i386_qemu:F" >"$i386_binfmt/register" 2>/dev/null ||
    { echo "i386: registering qemu with binfmt_misc was refused; going on without 32-bit programs" >&2; return 1; }
  if i386_probe; then
    echo "i386: this kernel runs no 32-bit programs; registered qemu-i386-static for them (emulated, slow)" >&2
    return 0
  fi
  echo "i386: registered qemu-i386-static, but 32-bit programs still do not run" >&2
  return 1
}
