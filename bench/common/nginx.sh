# Sourced by benchmark scripts: start_nginx <work folder> <port> starts nginx
# in the foreground with its own configuration, pid and log files below
# <work folder>/nginx, serving <work folder>/nginx/www, and sets nginx_pid.
# The caller puts its files into www first and kills nginx_pid at the end.
# With a certificate and key file as third and fourth argument it serves
# HTTPS. NGINX_CONNECTIONS (default 1024) is how many connections each
# worker may hold.
start_nginx() {
    local work=$1 port=$2 cert=${3:-} key=${4:-}
    local listen="listen 127.0.0.1:$port;"
    [ -n "$cert" ] && listen="listen 127.0.0.1:$port ssl; ssl_certificate $cert; ssl_certificate_key $key;"
    local nginx_bin
    nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
    [ -x "$nginx_bin" ] || { echo "nginx is not installed" >&2; return 1; }
    mkdir -p "$work/nginx/www" "$work/nginx/logs"
    # nginx's workers run as an unprivileged user when started by root.
    chmod 755 "$work" "$work/nginx" "$work/nginx/www"
    find "$work/nginx/www" -type f -exec chmod 644 {} +
    cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
worker_rlimit_nofile $(( ${NGINX_CONNECTIONS:-1024} + 64 ));
events { worker_connections ${NGINX_CONNECTIONS:-1024}; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $work/nginx/tmp;
    proxy_temp_path $work/nginx/tmp;
    fastcgi_temp_path $work/nginx/tmp;
    uwsgi_temp_path $work/nginx/tmp;
    scgi_temp_path $work/nginx/tmp;
    server {
        $listen
        root $work/nginx/www;
        default_type text/plain;
    }
}
CONF
    "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
    nginx_pid=$!
}
