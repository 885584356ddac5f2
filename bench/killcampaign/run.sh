#!/usr/bin/env bash
# The long kill campaign: the fiscal server killed at random (SIGKILL) while
# two tills per board make every kind of document (sales, refunds,
# corrections, shift closings and openings) on two boards, every unanswered
# request sent again with its id; the run's figures go to killcampaign.json
# in the current folder.
#   bench/killcampaign/run.sh [build dir] [kills] [boards] [seed]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:-$here/../../build}"
export KILL_CAMPAIGN_KILLS="${2:-100}"
export KILL_CAMPAIGN_BOARDS="${3:-2}"
export KILL_CAMPAIGN_SEED="${4:-20261213}"
export KILL_CAMPAIGN_REPORT="$PWD/killcampaign.json"
exec python3 "$here/../../tessavid/tests/roads/kill_campaign.py" "$build"
