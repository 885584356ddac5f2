# Reads wrk's --latency report: rps (requests/s), p50 and p99 (ms), n (requests
# in the run), bad (non-2xx answers) and errors (the socket error line). A
# caller adds its own END rule with a second -f file.
function ms(v) {
    if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
    if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
    if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
    return v
}
/^ *50%/ { p50 = ms($2) }
/^ *99%/ { p99 = ms($2) }
/^Requests\/sec:/ { rps = $2 }
/ requests in / { n = $1 }
/Non-2xx or 3xx/ { bad = $NF }
/Socket errors/ { errors = $0 }
