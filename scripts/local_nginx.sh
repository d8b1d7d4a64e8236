# Sourced by the demo and the benchmark: starts a throw-away nginx on
# 127.0.0.1 serving one directory, and stops it again.
#
#   local_nginx_start <workdir> <docroot> [limit_rate] [tls: 0|1]
#     sets LOCAL_NGINX_PORT, LOCAL_NGINX_TLS_PORT (when tls=1) and
#     LOCAL_NGINX_CA (the CA bundle to trust, when tls=1)
#   local_nginx_stop <workdir>
#
# LOCAL_NGINX_ACCESS_LOG, when set, names a file that gets one line per
# request: protocol, status, body bytes sent, the connection's serial number
# (nginx counts connections over all its workers, from 1), the query string
# ("-" when none) and the user agent in quotes. Unset: no access log.
# LOCAL_NGINX_LISTEN_OPTIONS, when set, is added verbatim to both listen
# directives (e.g. "sndbuf=64k").
# LOCAL_NGINX_LIMIT_CONN, when set to N, answers 503 to a request while N
# others from the same client address are being served (limit_conn), as a
# server that takes only so many connections at once.

local_nginx_free_port() {
  # A random high port; a collision makes nginx fail to start and the
  # caller tries another.
  echo $((20000 + RANDOM % 40000))
}

local_nginx_make_ca() {
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=rapt local CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  # The DNS entry is for clients that match the URL's host against DNS names
  # only, even when it is an IP address literal (axel does).
  printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\n' >"$dir/san.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/san.ext" -out "$dir/server.pem" 2>/dev/null
}

local_nginx_start() {
  local work=$1 root=$2 rate=${3:-0} tls=${4:-0}
  mkdir -p "$work/logs" "$work/tmp"
  local access="access_log off;"
  if [[ -n ${LOCAL_NGINX_ACCESS_LOG:-} ]]; then
    access="log_format local_nginx '\$server_protocol \$status \$body_bytes_sent \$connection \$args \"\$http_user_agent\"';
  access_log $LOCAL_NGINX_ACCESS_LOG local_nginx;"
  fi
  local limit_zone="" limit_conn=""
  if [[ -n ${LOCAL_NGINX_LIMIT_CONN:-} ]]; then
    limit_zone="limit_conn_zone \$binary_remote_addr zone=per_client:1m;"
    limit_conn="limit_conn per_client $LOCAL_NGINX_LIMIT_CONN;
    limit_conn_status 503;"
  fi
  local tries=0
  while :; do
    LOCAL_NGINX_PORT=$(local_nginx_free_port)
    local tls_server=""
    if [[ $tls == 1 ]]; then
      [[ -f $work/server.pem ]] || local_nginx_make_ca "$work"
      LOCAL_NGINX_TLS_PORT=$(local_nginx_free_port)
      LOCAL_NGINX_CA=$work/ca.pem
      tls_server="server {
    listen 127.0.0.1:$LOCAL_NGINX_TLS_PORT ssl http2 ${LOCAL_NGINX_LISTEN_OPTIONS:-};
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    # nginx 1.22 offers TLS 1.2 alone unless told; servers on the internet
    # offer 1.3, whose handshake takes one round trip fewer.
    ssl_protocols TLSv1.2 TLSv1.3;
    root $root;
    limit_rate $rate;
    $limit_conn
  }"
    fi
    cat >"$work/nginx.conf" <<CONF
user $(id -un) $(id -gn);
worker_processes 2;
daemon on;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 256; }
http {
  $access
  sendfile on;
  tcp_nopush on;
  gzip off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { application/octet-stream bin; }
  $limit_zone
  server {
    listen 127.0.0.1:$LOCAL_NGINX_PORT ${LOCAL_NGINX_LISTEN_OPTIONS:-};
    root $root;
    limit_rate $rate;
    $limit_conn
  }
  $tls_server
}
CONF
    if nginx -p "$work" -c "$work/nginx.conf" 2>"$work/logs/start.log"; then
      return 0
    fi
    tries=$((tries + 1))
    if ((tries >= 5)); then
      cat "$work/logs/start.log" >&2
      return 1
    fi
  done
}

local_nginx_stop() {
  local work=$1
  if [[ -f $work/nginx.pid ]]; then
    kill -QUIT "$(cat "$work/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 50); do
      [[ -f $work/nginx.pid ]] || break
      sleep 0.1
    done
  fi
}
