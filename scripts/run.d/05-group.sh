# Sourced by scripts/run: the installation's group "nalvex", whose members
# may run the configurator (glimstead) as themselves. It is made when
# missing (as root) and the invoking user (sudo's SUDO_USER, else the user
# running this) is added to it; without root the script says how. The work
# root and $RUN_DIR then let the group pass, .config (0750) lets it read
# the configurator's settings (morlentconfig.conf, 0640, written by
# 25-cloudemu.sh), and the server lets the group use its command socket
# (run/tessavidcommander, 0660). Everything else stays owner-only.

NALVEX_GROUP=nalvex
NALVEX_WORK="$RUN_DIR/nalvex"
# 750 once .config is shared with the group, else 700 (the later hooks keep it).
NALVEX_CONFIG_MODE=700
desktop_user="${SUDO_USER:-`id -un`}"
am_root=0
[ "`id -u`" -eq 0 ] && am_root=1

if ! getent group "$NALVEX_GROUP" >/dev/null; then
  if [ "$am_root" -eq 1 ]; then
    groupadd --system "$NALVEX_GROUP"
    echo "Made the group $NALVEX_GROUP (members may run the configurator)"
  else
    echo "No group $NALVEX_GROUP: the configurator works only as `id -un`. As root:" \
      "groupadd --system $NALVEX_GROUP && usermod -aG $NALVEX_GROUP $desktop_user"
  fi
fi
if getent group "$NALVEX_GROUP" >/dev/null; then
  if [ "$desktop_user" != root ] && ! id -nG "$desktop_user" | tr ' ' '\n' | grep -qx "$NALVEX_GROUP"; then
    if [ "$am_root" -eq 1 ]; then
      usermod -aG "$NALVEX_GROUP" "$desktop_user"
      echo "Added $desktop_user to the group $NALVEX_GROUP: it counts from $desktop_user's next login" \
        "(or at once in a shell started with: sg $NALVEX_GROUP)"
    else
      echo "$desktop_user is not in the group $NALVEX_GROUP: as root, usermod -aG $NALVEX_GROUP $desktop_user"
    fi
  fi
  mkdir -p "$NALVEX_WORK/.config"
  if chgrp "$NALVEX_GROUP" "$RUN_DIR" "$NALVEX_WORK" "$NALVEX_WORK/.config" 2>/dev/null; then
    chmod 0710 "$RUN_DIR" "$NALVEX_WORK"
    chmod 0750 "$NALVEX_WORK/.config"
    NALVEX_CONFIG_MODE=750
  else
    echo "Could not give $RUN_DIR to the group $NALVEX_GROUP: the configurator works only as `id -un`"
  fi
  # The folders above the run folder must let the members pass too.
  if [ "$desktop_user" != root ] && [ "$NALVEX_CONFIG_MODE" = 750 ] \
     && command -v runuser >/dev/null && [ "$am_root" -eq 1 ] \
     && ! runuser -u "$desktop_user" -- test -x "$NALVEX_WORK"; then
    echo "$desktop_user cannot reach $NALVEX_WORK (a folder above it is closed);" \
      "set RUN_DIR to a folder it can pass through"
  fi
fi

# share_with_group FILE: the file becomes readable by the group (0640), when
# the configuration folder is shared.
share_with_group() {
  if [ "$NALVEX_CONFIG_MODE" = 750 ]; then
    chgrp "$NALVEX_GROUP" "$1" && chmod 0640 "$1"
  fi
}
