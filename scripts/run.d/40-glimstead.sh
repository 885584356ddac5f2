# The configurator's Russian texts go to the translations folder of the
# work root, where glimstead looks for them (start it with
# "ALLUSERSPROFILE=$RUN_DIR build/bin/glimstead", or under xvfb-run).
if [ -f "$BUILD_DIR/translations/glimstead_ru.qm" ]; then
  mkdir -p "$RUN_DIR/nalvex/translations"
  install -m 0644 "$BUILD_DIR/translations/glimstead_ru.qm" "$RUN_DIR/nalvex/translations/"
  # Read by the configurator's users, the members of the installation's group.
  if [ "${NALVEX_CONFIG_MODE:-700}" = 750 ]; then
    chgrp "$NALVEX_GROUP" "$RUN_DIR/nalvex/translations" && chmod 0750 "$RUN_DIR/nalvex/translations"
  fi
  echo "Configurator: $BUILD_DIR/bin/glimstead (ALLUSERSPROFILE=$RUN_DIR; translations installed)"
fi
