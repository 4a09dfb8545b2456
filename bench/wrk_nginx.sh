# Sourced by the API benches: a work folder removed on exit (with the program in $pid and nginx stopped),
# wrk's figures on the chosen cores, and nginx serving $work/static on 127.0.0.1:9519 as the yardstick.
# Needs $cpus and $wrk_cpus set.
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
work=$(mktemp -d)
pid=""
nginx_pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/static" "$work/nginx"

# wrk's figures as "requests/s p99_ms max_ms failures requests": wrk_figures <connections> <url> <seconds>
# (a request counts as failed only after 30 s, so the longest one shows as it is)
wrk_figures() {
  taskset -c "$wrk_cpus" wrk -t"$(( $1 < 2 ? 1 : 2 ))" -c"$1" -d"$3s" --timeout 30s --latency "$2" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000; return v * 1000 }
    /^ +Latency +[0-9]/ { max = ms($4) }
    /^ +99%/ { p99 = ms($2) }
    /Requests\/sec/ { rps = $2 }
    / requests in / { count = $1 }
    /Non-2xx/ { fail += $NF }
    /Socket errors/ { gsub(",", ""); fail += $4 + $6 + $8 + $10 }
    END { printf "%.0f %.2f %.1f %d %d\n", rps, p99, max, fail, count }'
}

# The processor time the given processes (with all their threads) have used, in clock ticks.
cpu_ticks() {
  local total=0 p
  for p in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$total"
}
clock_ticks=$(getconf CLK_TCK)
# nginx's processes: the master and its workers.
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid"); }

# Starts nginx in the background on $cpus, serving $work/static, set up as a production nginx serving
# static files is: one worker a core, sendfile with tcp_nopush, connections kept for as many requests as
# the client sends (nginx's default closes one after 1,000 requests, while the program keeps every
# connection open), the listening socket spread over the workers by the kernel (reuseport; without it
# one worker may take most of wrk's connections) and the open files kept. No access log: the program
# logs no request either.
start_static_nginx() {
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<EOC
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
user root;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  open_file_cache max=64 inactive=60s;
  open_file_cache_valid 60s;
  server_tokens off;
  default_type application/json;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:9519 reuseport; root $work/static; }
}
EOC
  taskset -c "$cpus" "$nginx_bin" -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
}
