#!/bin/sh
# The users and groups the helper's tests run as, made once before those tests run in parallel
# (CTest runs this first: it sets up the fixture they require). Nothing is made when they exist.
#   tandrel-wktest    the unprivileged client, member of tandrel-wkadmin
#   tandrel-wkadmin   the administrators group the test daemon's configuration names
#   tandrel-wknobody  a group with no member (a daemon that must serve no one)
#   tandrel-wkadm2 to tandrel-wkadm5  more administrators (members of tandrel-wkadmin)
# Without root nothing can be made: the tests that need these users skip, saying so.
# They stay for later runs; "MakeTestUsers.sh --remove" (./scripts/test.sh --remove-test-users)
# removes them and their groups.
set -eu
PATH=/usr/sbin:/sbin:/usr/bin:/bin
users="tandrel-wktest tandrel-wkadm2 tandrel-wkadm3 tandrel-wkadm4 tandrel-wkadm5"
if [ "${1:-}" = "--remove" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "remove-test-users: run as root (sudo ./scripts/test.sh --remove-test-users)" >&2
    exit 2
  fi
  for name in $users; do
    if getent passwd "$name" >/dev/null; then
      # Whatever a killed test left running as that user goes first.
      pkill -KILL -u "$name" 2>/dev/null || true
      # The runtime folder Qt made for it where a run of an earlier build gave it none.
      if [ -d "/tmp/runtime-$name" ] && [ "$(stat -c %U "/tmp/runtime-$name")" = "$name" ]; then
        rm -rf --one-file-system "/tmp/runtime-$name" && echo "removed /tmp/runtime-$name"
      fi
      userdel "$name" && echo "removed user $name"
    fi
    # --user-group made a group of the same name; userdel removes it unless another user is in it.
    if getent group "$name" >/dev/null; then groupdel "$name" && echo "removed group $name"; fi
  done
  for group in tandrel-wkadmin tandrel-wknobody; do
    if getent group "$group" >/dev/null; then groupdel "$group" && echo "removed group $group"; fi
  done
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "not root: the helper tests that run the daemon as root and the client as another user skip"
  exit 0
fi
getent group tandrel-wkadmin >/dev/null || groupadd --system tandrel-wkadmin
getent group tandrel-wknobody >/dev/null || groupadd --system tandrel-wknobody
getent passwd tandrel-wktest >/dev/null ||
  useradd --system --no-create-home --user-group --shell /usr/sbin/nologin tandrel-wktest
# Membership as the group file records it (a supplementary group, as an administrator's sudo is).
getent group tandrel-wkadmin | cut -d: -f4 | tr , '\n' | grep -qx tandrel-wktest ||
  gpasswd -a tandrel-wktest tandrel-wkadmin >/dev/null
for name in $users; do
  [ "$name" = tandrel-wktest ] && continue
  getent passwd "$name" >/dev/null ||
    useradd --system --no-create-home --user-group --shell /usr/sbin/nologin "$name"
  getent group tandrel-wkadmin | cut -d: -f4 | tr , '\n' | grep -qx "$name" ||
    gpasswd -a "$name" tandrel-wkadmin >/dev/null
done
echo "users: tandrel-wktest ($(id -u tandrel-wktest)) in $(id -nG tandrel-wktest | tr ' ' ,)"
