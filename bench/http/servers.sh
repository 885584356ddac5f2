# Sourced by run.sh and crowd.sh: a work folder removed at exit together
# with the servers started, free_port, and start_bench_server <binary>, which
# starts the HTTP server under test (it prints its port and ends when its
# stdin closes) and sets server_pid and server_port.
work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

start_bench_server() {
    mkfifo "$work/server.in"
    "$1" 0 < "$work/server.in" > "$work/server.port" &
    server_pid=$!
    exec 3> "$work/server.in"
    for _ in $(seq 100); do [ -s "$work/server.port" ] && break; sleep 0.05; done
    server_port=$(head -n1 "$work/server.port")
}

# nginx serving "Hello, world!\n" as hello.txt on a free port; sets
# nginx_port and nginx_pid.
start_bench_nginx() {
    nginx_port=$(free_port)
    mkdir -p "$work/nginx/www"
    printf 'Hello, world!\n' > "$work/nginx/www/hello.txt"
    start_nginx "$work" "$nginx_port"
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$nginx_port/hello.txt" && break
        sleep 0.05
    done
}
