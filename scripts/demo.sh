#!/usr/bin/env bash
# The whole job, shown: builds the updater for a local update server,
# publishes a demo release with tessel-publish, serves it with nginx over
# HTTPS (throwaway CA) on loopback, and runs the real Windows program under
# Wine three times: a fresh install, a run with nothing to do, and a run
# after one plugin changed. Uses your display if there is one, otherwise a
# virtual one, and saves screenshots either way. Cleans up its servers.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$repo_root"

"$repo_root/scripts/setup.sh"

say "building tessel-publish (native) and the updater (x86_64 Windows)"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs" --target tessel-publish >/dev/null
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j "$jobs" --target tessel-updater demo_launcher >/dev/null

win64=$repo_root/build/win64
url=$(sed -n 's/^TESSEL_SERVER_URL:STRING=//p' "$win64/CMakeCache.txt")
port=$(sed -E 's|^https://localhost:([0-9]+)/$|\1|' <<<"$url")
[[ $port =~ ^[0-9]+$ ]] || die "the win64 build must talk to https://localhost:PORT/ (it talks to $url)"
demo=$repo_root/build/demo
rm -rf "$demo"
mkdir -p "$demo"/{release/files,release/plugins,site,nginx,install,shots}

# --- servers and display, cleaned up however the script ends ---------------
pids=()
export WINEPREFIX=$win64/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  /usr/lib/wine/wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

virtual_display=false
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  exec 8< <(Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>&1 2>/dev/null)
  pids+=($!)
  read -r number <&8
  export DISPLAY=:$number
  virtual_display=true
fi
say "display $DISPLAY$($virtual_display && echo ' (virtual)')"

# --- the release and its publication ---------------------------------------
make_release() {  # version
  cp "$win64/tools/demo/demo_launcher.exe" "$demo/release/files/launcher.exe"
  printf 'renderer, version %s\n' "$1" > "$demo/release/plugins/renderer.dll"
  head -c 2000000 /dev/zero | tr '\0' 'a' > "$demo/release/plugins/textures.pak"
  printf 'chat plugin\n' > "$demo/release/plugins/chat.dll"
  printf 'volume=80\n' > "$demo/release/plugins/settings.cfg"
}
publish() {
  "$repo_root/build/native/tools/publish/tessel-publish" --additional settings.cfg \
    "$demo/release" "$demo/site" | sed 's/^/  /'
}

say "publishing the demo release"
make_release 1
publish

sed -e "s|listen 443 ssl;|listen 127.0.0.1:$port ssl;|" \
    -e "s|server_name updates.example.com;|server_name localhost;|" \
    -e "s|/etc/ssl/tessel/server.pem|$win64/test-pki/server.pem|" \
    -e "s|/etc/ssl/tessel/server.key|$win64/test-pki/server.key|" \
    -e "s|root /srv/tessel-updates;|root $demo/site;|" \
    deploy/nginx/tessel-updates.conf > "$demo/nginx/server.conf"
cat > "$demo/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
error_log $demo/nginx/error.log;
pid $demo/nginx/nginx.pid;
events { worker_connections 64; }
http {
  log_format paths '\$request_uri \$status';
  access_log $demo/nginx/access.log paths;
  client_body_temp_path $demo/nginx/body;
  proxy_temp_path $demo/nginx/proxy;
  fastcgi_temp_path $demo/nginx/fastcgi;
  uwsgi_temp_path $demo/nginx/uwsgi;
  scgi_temp_path $demo/nginx/scgi;
  include $demo/nginx/server.conf;
}
CONF
/usr/sbin/nginx -p "$demo/nginx" -c "$demo/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done
say "nginx serves $demo/site at $url"

"$repo_root/tests/e2e/wine_prefix.sh" "$WINEPREFIX"

# --- the runs -----------------------------------------------------------------
run_updater() {  # title
  local title=$1 seen shots=0 code
  seen=$(wc -l < "$demo/nginx/access.log" 2>/dev/null || echo 0)
  rm -f "$demo/install/files/launched.txt"
  say "run: $title"
  (cd "$demo/install" && exec /usr/lib/wine/wine64 "$win64/app/tessel-updater.exe" \
     >"$demo/wine.log" 2>&1 </dev/null) &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ $shots -lt 8 ]; then
      import -window root "$demo/shots/$(tr ' ' '-' <<<"$title")-$shots.png" 2>/dev/null && shots=$((shots + 1))
    fi
    sleep 0.3
  done
  wait "$pid" && code=0 || code=$?
  sleep 0.5
  # Wine takes a moment to open the window; shots from before it are blank.
  for shot in "$demo/shots/$(tr ' ' '-' <<<"$title")"-*.png; do
    [ "$(/usr/bin/convert "$shot" -format '%[fx:mean]' info:)" = 0 ] && rm -f "$shot"
  done
  echo "  requests to the server:"
  tail -n +"$((seen + 1))" "$demo/nginx/access.log" | sed 's/^/    /'
  if [ -f "$demo/install/files/launched.txt" ]; then
    echo "  launcher: $(head -n 1 "$demo/install/files/launched.txt")"
  else
    echo "  launcher: not started"
  fi
  echo "  updater exit code: $code"
  echo "  screenshots: $demo/shots/$(tr ' ' '-' <<<"$title")-*.png"
}

run_updater "fresh install"
run_updater "nothing to do"
say "changing one plugin and publishing again"
make_release 2
publish
run_updater "one plugin changed"

say "installed files"
(cd "$demo/install" && find . -type f ! -name launched.txt | sort | while read -r f; do
   printf '  %-28s %s\n' "$f" "$(md5sum < "$f" | cut -c1-32)"; done)
if diff -r -x launched.txt "$demo/release/files" "$demo/install/files" >/dev/null &&
   diff -r "$demo/release/plugins" "$demo/install/plugins" >/dev/null; then
  say "the installation matches the release"
else
  die "the installation differs from the release"
fi
