#!/bin/bash
# Checks of the scripts themselves, without a world or Wine:
#   - install-deps.sh: the service policy it puts in place while openssh-server installs, how
#     it finds what the install turned on, and that a machine with an sshd is left exactly as
#     it was;
#   - the world's passwords (fresh, with a blank, sometimes a double quote or a backslash);
#   - the sweep of what runs that are gone left behind (tests/lib/leftovers.sh): it removes
#     what such a run recorded, and nothing of a run that is still there, nor a process whose
#     id was reused, nor a link, nor an account without the tag.
# Prints one line per check and "N passed, N failed"; the sweep checks need root.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
. "$REPO/tests/e2e/tally.sh"
. "$REPO/tests/lib/leftovers.sh"

T=$(mktemp -d)
started=()
made_users=()
cleanup() {
  local p u
  for p in "${started[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for u in "${made_users[@]}"; do userdel "$u" >/dev/null 2>&1 || true; done
  rm -rf --one-file-system -- "$T"
}
trap cleanup EXIT

# ---- install-deps.sh ---------------------------------------------------------------------------
. "$REPO/scripts/install-deps.sh"
policy_script > "$T/policy-rc.d"
chmod 755 "$T/policy-rc.d"
policy_says() { local rc=0; "$T/policy-rc.d" "$1" start || rc=$?; echo "$rc"; }
for unit in ssh ssh.service ssh.socket sshd sshd.service rescue-ssh.target; do
  check "install-deps: the policy keeps $unit from starting (101)" test "$(policy_says "$unit")" = 101
done
for unit in cron dbus.service postgresql sshguard; do
  check "install-deps: the policy leaves $unit to its own rules (0)" test "$(policy_says "$unit")" = 0
done

# A machine as an install of openssh-server leaves it: the links it adds beside links that were there.
R=$T/root
mkdir -p "$R/etc/systemd/system/multi-user.target.wants" "$R/etc/systemd/system/sockets.target.wants" \
  "$R/etc/rc2.d" "$R/etc/rc3.d" "$R/etc/rc0.d"
ln -s /lib/systemd/system/cron.service "$R/etc/systemd/system/multi-user.target.wants/cron.service"
ln -s ../init.d/cron "$R/etc/rc2.d/S01cron"
ln -s ../init.d/ssh "$R/etc/rc0.d/K01ssh"
before=$(ssh_enablement "$R")
check "install-deps: nothing starts an SSH server before the install (stop links do not count)" test -z "$before"
ln -s /lib/systemd/system/ssh.service "$R/etc/systemd/system/multi-user.target.wants/ssh.service"
ln -s /lib/systemd/system/ssh.service "$R/etc/systemd/system/sshd.service"
ln -s ../init.d/ssh "$R/etc/rc2.d/S01ssh"
ln -s ../init.d/ssh "$R/etc/rc3.d/S01ssh"
after=$(ssh_enablement "$R")
added=$(new_lines "$before" "$after")
check "install-deps: it finds the four links the install added" test "$(printf '%s\n' "$added" | wc -l)" = 4
check "install-deps: they belong to ssh.service and the SysV script ssh" \
  test "$(units_of "$added" | tr '\n' ' ')" = "ssh.service sysv:ssh "
check "install-deps: a link that was there before the install is not counted as added" \
  test -z "$(new_lines "$after" "$after")"
remove_links "$(printf '%s\n' "$added" | sed "s|^|$R|")"
check "install-deps: removing them leaves no start of the SSH server" test -z "$(ssh_enablement "$R")"
check "install-deps: and every other link as it was" \
  test "$(cd "$R" && find . -type l | sort | tr '\n' ' ')" = "./etc/rc0.d/K01ssh ./etc/rc2.d/S01cron ./etc/systemd/system/multi-user.target.wants/cron.service "

# A machine that has an sshd keeps its SSH server exactly: install-deps with openssh-server
# "missing" (a stand-in dpkg-query says so) changes nothing of it.
if [ -e /usr/sbin/sshd ] && [ "$(id -u)" = 0 ]; then
  mkdir -p "$T/bin"
  printf '#!/bin/sh\n[ "$3" = openssh-server ] && exit 1\necho "install ok installed"\n' > "$T/bin/dpkg-query"
  printf '#!/bin/sh\necho "$@" >> %q\n' "$T/apt.log" > "$T/bin/apt-get"
  printf '#!/bin/sh\n[ "$1" = --print-foreign-architectures ] && echo i386\nexit 0\n' > "$T/bin/dpkg"
  chmod 755 "$T/bin/"*
  state() { { sha256sum /usr/sbin/policy-rc.d 2>/dev/null || echo no policy; ssh_enablement ""; } | tr '\n' ' '; }
  was=$(state)
  out=$(PATH=$T/bin:$PATH bash "$REPO/scripts/install-deps.sh" 2>&1) || true
  check "install-deps: with an sshd there, openssh-server is still installed when asked for" grep -q openssh-server "$T/apt.log"
  check "install-deps: with an sshd there, the policy and the SSH server's links stay exactly as they were" test "$(state)" = "$was"
  check "install-deps: and it says nothing about turning the SSH server off" eval '! grep -q "left stopped" <<< "$out"'
fi

# ---- the world's passwords ---------------------------------------------------------------------
. "$REPO/tests/e2e/world.sh"
for i in $(seq 400); do world_new_password; done > "$T/passwords"
check "passwords: 400 draws, all different" test "$(sort -u "$T/passwords" | wc -l)" = 400
check "passwords: each has exactly one blank, not at either end" \
  test "$(grep -Ec '^[^ ]+ [^ ]+$' "$T/passwords")" = 400
check "passwords: each is 14 characters of [A-Za-z0-9._], a blank, and at most one double quote or backslash" \
  test "$(grep -Ec '^[A-Za-z0-9._ ]{15}$|^[A-Za-z0-9._ ]*["\\][A-Za-z0-9._ ]*$' "$T/passwords")" = 400
quotes=$(grep -c '"' "$T/passwords" || true)
backslashes=$(grep -c '\\' "$T/passwords" || true)
check "passwords: some hold a double quote ($quotes of 400)" test "$quotes" -ge 40
check "passwords: some hold a backslash ($backslashes of 400)" test "$backslashes" -ge 40
check "passwords: half hold neither ($(( 400 - quotes - backslashes )) of 400)" test $(( 400 - quotes - backslashes )) -ge 120
check "passwords: some end in a backslash, before the launcher's closing quote" grep -q '\\$' "$T/passwords"

# ---- the sweep ---------------------------------------------------------------------------------
if [ "$(id -u)" != 0 ]; then
  note "SKIPPED - the sweep checks need root"
else
  spawn() { setsid sleep 300 < /dev/null > /dev/null 2>&1 & started+=($!); echo $!; }
  gone_owner=$(bash -c 'echo $$')   # a process that has ended
  live_owner=$(spawn)
  ours=$(spawn); reused=$(spawn); theirs=$(spawn); pidfile_proc=$(spawn)
  mkdir "$T/left" "$T/kept" "$T/pids"
  ln -s "$T/kept" "$T/link"
  proc_record "$T/pids/x.pid" "$pidfile_proc"
  u_tagged=mvchk$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n'); u_plain=${u_tagged}p
  made_users+=("$u_tagged" "$u_plain")
  useradd -M -d /nonexistent -s /usr/sbin/nologin -c "$(leftovers_user_tag check)" "$u_tagged"
  useradd -M -d /nonexistent -s /usr/sbin/nologin -c "someone's" "$u_plain"

  dead=$(leftovers_begin check "$live_owner")
  # as if it had been made by the run that has ended
  sed -i "s/^owner .*/owner $gone_owner 1/" "$dead"
  leftovers_add "$dead" proc "$ours"
  printf 'proc %s %s\n' "$reused" "$(( $(proc_starttime "$reused") + 1 ))" >> "$dead"  # id reused
  leftovers_add "$dead" pids "$T/pids"
  leftovers_add "$dead" dir "$T/left"
  leftovers_add "$dead" dir "$T/link"
  leftovers_add "$dead" user "$u_tagged"
  leftovers_add "$dead" user "$u_plain"
  live=$(leftovers_begin check "$live_owner")
  leftovers_add "$live" proc "$theirs"
  leftovers_add "$live" dir "$T/kept"

  leftovers_sweep 2> "$T/sweep.log"
  check "sweep: the recorded process of the run that is gone has ended" eval '! proc_alive "$ours"'
  check "sweep: so has the one in its directory of PID files" eval '! proc_alive "$pidfile_proc"'
  check "sweep: a process whose id matches but whose start time does not runs on" proc_alive "$reused"
  check "sweep: its recorded directory is gone" test ! -e "$T/left"
  check "sweep: a link recorded as a directory is left, and so is what it points to" eval '[ -L "$T/link" ] && [ -d "$T/kept" ]'
  check "sweep: its tagged account is gone" eval '! getent passwd "$u_tagged" > /dev/null'
  check "sweep: an account without the tag is left" eval 'getent passwd "$u_plain" > /dev/null'
  check "sweep: its record is gone" test ! -e "$dead"
  check "sweep: the run that is still there keeps its process, directory and record" \
    eval 'proc_alive "$theirs" && [ -d "$T/kept" ] && [ -f "$live" ]'
  check "sweep: it says what it removed" grep -q "removed what it left: process $ours, process $pidfile_proc, account $u_tagged, directory $T/left" "$T/sweep.log"
  leftovers_end "$live"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
