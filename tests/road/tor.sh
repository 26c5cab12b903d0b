#!/bin/sh
# Installed as tor/tor beside the road's node program, where the node looks
# for tor first: each tor a node starts gets the private network's options
# after its own, and without them it does not start at all, so a node of the
# road never reaches the public Tor network.
set -eu
if [ -z "${EKV_ROAD_TOR_ARGS:-}" ] || [ ! -s "$EKV_ROAD_TOR_ARGS" ]; then
  echo "road tor: EKV_ROAD_TOR_ARGS names no private network" >&2
  exit 1
fi
args=$EKV_ROAD_TOR_ARGS
while IFS= read -r a; do set -- "$@" "$a"; done <"$args"
exec "${EKV_ROAD_TOR:-/usr/sbin/tor}" "$@"
