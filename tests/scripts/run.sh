#!/bin/bash
# Checks of the scripts themselves, without a world or Wine:
#   - install-deps.sh: the service policy it puts in place while openssh-server installs (in a
#     file of the check's own), how it finds what the install turned on, that a machine with an
#     sshd is left exactly as it was, and that a policy left by a killed install is removed;
#   - the world's passwords (fresh, with a blank, sometimes a double quote or a backslash);
#   - the sweep of what runs that are gone left behind (tests/lib/leftovers.sh): it removes
#     what such a run recorded, and nothing of a run that is still there, nor a process whose
#     id was reused, nor a link, nor PID files or a directory reached through a link or open
#     to others, nor an account without the tag;
#   - tests/win/as-unprivileged.sh: a throwaway user in a private directory, both gone at the
#     end, and after a SIGKILL at the next run.
# Prints one line per check and "N passed, N failed"; the sweep checks need root.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
# the pass/fail tally: each check prints one line, the script ends with "N passed, N failed"
passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok     - $*"; }
bad() { failed=$((failed + 1)); echo "FAILED - $*"; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else bad "$what"; fi; }
note() { echo "         $*"; }
. "$REPO/tests/lib/leftovers.sh"

T=$(mktemp -d)
started=()
made_users=()
cleanup() {
  local p u
  # by id, and only while the id still names the process that was started
  for p in "${started[@]}"; do proc_stop "${p%:*}" "${p#*:}" 1 2>/dev/null || true; done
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

# A machine that has an sshd (not from the package) keeps its SSH server exactly: install-deps
# with openssh-server "missing" (a stand-in dpkg-query says so, a stand-in apt-get installs
# nothing) changes nothing of it and stops nothing. Its service policy goes to a file of the
# check's own (MORVANE_POLICY_RC_D), never to the machine's.
if [ -e /usr/sbin/sshd ] && [ "$(id -u)" = 0 ]; then
  mkdir -p "$T/bin" "$T/sbin"
  policy=$T/sbin/policy-rc.d
  printf '#!/bin/sh\n[ "$3" = openssh-server ] && [ -z "$ALL_THERE" ] && exit 1\necho "install ok installed"\n' > "$T/bin/dpkg-query"
  # the stand-in install keeps what the policy says of ssh while it runs
  printf '#!/bin/sh\necho "$@" >> %q\n%q ssh start; echo "policy $?" >> %q\n' "$T/apt.log" "$policy" "$T/apt.log" > "$T/bin/apt-get"
  printf '#!/bin/sh\n[ "$1" = --print-foreign-architectures ] && echo i386\nexit 0\n' > "$T/bin/dpkg"
  chmod 755 "$T/bin/"*
  deps() { PATH=$T/bin:$PATH MORVANE_POLICY_RC_D=$policy bash "$REPO/scripts/install-deps.sh" 2>&1; }
  state() { { sha256sum /usr/sbin/policy-rc.d 2>/dev/null || echo no policy; ssh_enablement ""; } | tr '\n' ' '; }
  was=$(state)
  out=$(deps) || true
  check "install-deps: with an sshd there, openssh-server is still installed when asked for" grep -q openssh-server "$T/apt.log"
  check "install-deps: while it installs, the policy keeps ssh from starting (101)" grep -qx "policy 101" "$T/apt.log"
  check "install-deps: afterwards its policy is gone" test ! -e "$policy"
  check "install-deps: with an sshd there, the machine's policy and the SSH server's links stay exactly as they were" test "$(state)" = "$was"
  check "install-deps: and it says that it left the machine's SSH server as it was" \
    grep -q "the SSH server this machine had is left as it was" <<< "$out"
  # With nothing missing: a policy that a killed install left goes, one of an install that
  # still runs stays, and so does one that is not ours.
  MORVANE_POLICY_RC_D=$policy bash -c '. "$1"; policy_script' - "$REPO/scripts/install-deps.sh" > "$policy"
  ALL_THERE=1 deps > /dev/null || true
  check "install-deps: with nothing to install, the policy of an install that was killed is removed" test ! -e "$policy"
  policy_script > "$policy"
  ALL_THERE=1 deps > /dev/null || true
  check "install-deps: that of an install that still runs is kept" grep -qxF "$POLICY_TAG" "$policy"
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  ALL_THERE=1 deps > /dev/null || true
  check "install-deps: and one that is not its own is kept" test -f "$policy"
  rm -f "$policy"
fi

# ---- the world's passwords ---------------------------------------------------------------------
PYTHONPATH="$REPO/tests" /usr/bin/python3 -m support.passwords 400 > "$T/passwords"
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
  spawn() { setsid sleep 300 < /dev/null > /dev/null 2>&1 & echo $!; }
  gone_owner=$(bash -c 'echo $$')   # a process that has ended
  live_owner=$(spawn)
  ours=$(spawn); reused=$(spawn); theirs=$(spawn); pidfile_proc=$(spawn)
  planted_a=$(spawn); planted_b=$(spawn); planted_c=$(spawn)
  for p in "$live_owner" "$ours" "$reused" "$theirs" "$pidfile_proc" "$planted_a" "$planted_b" "$planted_c"; do
    started+=("$p:$(proc_starttime "$p")")
  done
  mkdir "$T/left" "$T/kept" "$T/pids"
  ln -s "$T/kept" "$T/link"
  proc_record "$T/pids/x.pid" "$pidfile_proc"
  # PID files that someone else could have put there: in a directory of another user's, in one
  # that others may write to, and behind a link to a directory of root's.
  mkdir "$T/pids-other" "$T/pids-open" "$T/pids-real"
  proc_record "$T/pids-other/x.pid" "$planted_a"
  proc_record "$T/pids-open/x.pid" "$planted_b"
  proc_record "$T/pids-real/x.pid" "$planted_c"
  chmod 777 "$T/pids-open"
  ln -s "$T/pids-real" "$T/pids-link"
  # A recorded directory whose parent is swapped for a link afterwards.
  mkdir -p "$T/parent/victim" "$T/elsewhere/victim"
  u_tagged=mvchk$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n'); u_plain=${u_tagged}p
  made_users+=("$u_tagged" "$u_plain")
  useradd -M -d /nonexistent -s /usr/sbin/nologin -c "$(leftovers_user_tag check)" "$u_tagged"
  useradd -M -d /nonexistent -s /usr/sbin/nologin -c "someone's" "$u_plain"
  chown "$u_plain" "$T/pids-other"

  dead=$(leftovers_begin check "$live_owner")
  # as if it had been made by the run that has ended
  sed -i "s/^owner .*/owner $gone_owner 1/" "$dead"
  leftovers_add "$dead" proc "$ours"
  printf 'proc %s %s\n' "$reused" "$(( $(proc_starttime "$reused") + 1 ))" >> "$dead"  # id reused
  leftovers_add "$dead" pids "$T/pids"
  leftovers_add "$dead" dir "$T/left"
  leftovers_add "$dead" dir "$T/link"
  leftovers_add "$dead" pids "$T/pids-other"
  leftovers_add "$dead" pids "$T/pids-open"
  leftovers_add "$dead" pids "$T/pids-link"
  leftovers_add "$dead" dir "$T/parent/victim"
  rm -r "$T/parent"; ln -s "$T/elsewhere" "$T/parent"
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
  check "sweep: PID files in a directory of another user's, one open to others, or behind a link are not followed" \
    eval 'proc_alive "$planted_a" && proc_alive "$planted_b" && proc_alive "$planted_c"'
  check "sweep: a directory whose parent became a link is left, and so is what the link leads to" test -d "$T/elsewhere/victim"
  check "sweep: its tagged account is gone" eval '! getent passwd "$u_tagged" > /dev/null'
  check "sweep: an account without the tag is left" eval 'getent passwd "$u_plain" > /dev/null'
  check "sweep: its record is gone" test ! -e "$dead"
  check "sweep: the run that is still there keeps its process, directory and record" \
    eval 'proc_alive "$theirs" && [ -d "$T/kept" ] && [ -f "$live" ]'
  check "sweep: it says what it removed" grep -q "removed what it left: process $ours, process $pidfile_proc, account $u_tagged, directory $T/left" "$T/sweep.log"
  leftovers_end "$live"
fi

# ---- tests/win/as-unprivileged.sh: a throwaway user of its own in a private directory ---------
if [ "$(id -u)" = 0 ] && command -v runuser > /dev/null; then
  AS=$REPO/tests/win/as-unprivileged.sh
  # What the command sees: its user, its HOME and the directory around it, the unwritable one.
  "$AS" bash -c 'id -un; id -u; echo "$HOME"; stat -c "%U %G %a" "$(dirname "$HOME")" "$HOME" "$MORVANE_UNWRITABLE_DIR"
                 touch "$MORVANE_UNWRITABLE_DIR/x" 2> /dev/null && echo wrote || echo refused' > "$T/as.out" 2>&1 || true
  { read -r as_user; read -r as_uid; read -r as_home; read -r base_rights; read -r home_rights; read -r unw_rights; read -r wrote; } < "$T/as.out" || true
  check "as-unprivileged: the command runs as a throwaway user of its own ($as_user)" eval '[[ $as_user == mvwin* ]] && [ "$as_uid" != 0 ]'
  check "as-unprivileged: its directory is root's, open to the user's group only to pass ($base_rights)" test "$base_rights" = "root $as_user 710"
  check "as-unprivileged: its HOME is the user's alone ($home_rights)" test "$home_rights" = "$as_user $as_user 700"
  check "as-unprivileged: the unwritable directory is root's and refuses the user ($unw_rights, $wrote)" \
    test "$unw_rights $wrote" = "root root 755 refused"
  check "as-unprivileged: afterwards the user is gone" eval '! getent passwd "$as_user" > /dev/null'
  check "as-unprivileged: and so is its directory" test ! -e "$(dirname "$as_home")"
  # Killed with SIGKILL, it leaves the user and the directory: the next run removes them.
  setsid "$AS" sleep 600 < /dev/null > /dev/null 2>&1 &
  killed=$!
  rec=""
  for i in $(seq 100); do
    for r in "$LEFTOVERS_DIR"/win-unprivileged.*; do
      [ -f "$r" ] && [ "$(leftovers__values "$r" owner | cut -d' ' -f1)" = "$killed" ] && grep -q '^proc ' "$r" && rec=$r
    done
    [ -n "$rec" ] && break
    sleep 0.1
  done
  check "as-unprivileged: a run keeps a record of what it made" test -n "$rec"
  k_user=$(leftovers__values "$rec" user 2> /dev/null); k_dir=$(leftovers__values "$rec" dir 2> /dev/null)
  read -r k_child _ <<< "$(leftovers__values "$rec" proc 2> /dev/null)"
  { kill -KILL "$killed"; wait "$killed"; } 2> /dev/null || true
  check "as-unprivileged: killed, it leaves its user, directory and command ($k_user, $k_dir, $k_child)" \
    eval 'getent passwd "$k_user" > /dev/null && [ -d "$k_dir" ] && proc_alive "$k_child"'
  "$AS" true 2> "$T/as-next.err" || true
  check "as-unprivileged: the next run removes the user" eval '! getent passwd "$k_user" > /dev/null'
  check "as-unprivileged: and the directory" test ! -e "$k_dir"
  check "as-unprivileged: and ends the command" eval '! proc_alive "$k_child"'
  check "as-unprivileged: and says so" grep -q "account $k_user" "$T/as-next.err"
  [ -n "${k_child:-}" ] && started+=("$k_child:$(proc_starttime "$k_child")")
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
