# Shell helpers that the service's benchmark scripts source. They read the caller's settings
# when called: load_cpus (the load's taskset, or empty), postgres_user (runuser -u postgres --,
# or empty), work (the scratch folder, with PostgreSQL's socket in $work/pg) and pg_port.

on_load() { "${load_cpus[@]}" "$@"; }
as_postgres() { "${postgres_user[@]}" "$@"; }
stop_pid() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
free_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 12000))
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
    done
}
rss_mib() { awk '/VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
psql_run() { PGOPTIONS='-c client_min_messages=warning' psql -X -q -v ON_ERROR_STOP=1 -h "$work/pg" -p "$pg_port" -U postgres "$@"; }
