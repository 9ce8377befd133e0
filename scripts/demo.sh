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

# The deploy file's own server block, its "# adjust" lines set for this
# machine; a change the demo cannot follow stops it.
hosts=$(cd tests/support && python3 -c 'from child_process import loopback_hosts; print(" ".join(loopback_hosts()))')
awk -v port="$port" -v hosts="$hosts" -v server_name=localhost -v root="$demo/site" \
    -v ssl_certificate="$win64/test-pki/server.pem" -v ssl_certificate_key="$win64/test-pki/server.key" \
    -f scripts/lib/adjust_server_block.awk deploy/nginx/tessel-updates.conf > "$demo/nginx/server.conf" ||
  die "deploy/nginx/tessel-updates.conf changed in a way the demo cannot follow (see above)"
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
(exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null ||
  die "nginx does not answer on port $port: $(tail -n 5 "$demo/nginx/error.log" 2>/dev/null)"
say "nginx serves $demo/site at $url"

"$repo_root/tests/e2e/wine_prefix.sh" "$WINEPREFIX"

# --- the runs -----------------------------------------------------------------
# A run that has not ended by then is stuck (an error box waiting for a
# click, a hung transfer): the demo says what it saw instead of waiting.
run_limit_s=${TESSEL_DEMO_RUN_LIMIT:-120}

# What the program's support log says last, for a run that went wrong.
log_tail() {
  echo "  the support log ends:"
  tail -n 12 "$demo/install/tessel-updater.log" 2>/dev/null | sed 's/^/    /'
}

run_updater() {  # title, requests expected
  local title=$1 expected=$2 seen shots=0 code started=$SECONDS shot_name
  shot_name=$demo/shots/$(tr ' ' '-' <<<"$title")
  seen=$(wc -l < "$demo/nginx/access.log" 2>/dev/null || echo 0)
  rm -f "$demo/install/files/launched.txt"
  say "run: $title"
  (cd "$demo/install" && exec /usr/lib/wine/wine64 "$demo/install/tessel-updater.exe" \
     >"$demo/wine.log" 2>&1 </dev/null) &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ $((SECONDS - started)) -ge "$run_limit_s" ]; then
      local windows
      windows=$(xdotool search --name . getwindowname %@ 2>/dev/null | sort -u | tr '\n' ',' || true)
      kill "$pid" 2>/dev/null || true
      /usr/lib/wine/wineserver -k 2>/dev/null || true
      log_tail
      die "run \"$title\" did not end within $run_limit_s s (windows open: ${windows%,});" \
          "a window titled Tessel is the error box shown when the launcher cannot be started"
    fi
    if [ $shots -lt 8 ]; then
      import -window root "$shot_name-$shots.png" 2>/dev/null && shots=$((shots + 1))
    fi
    sleep 0.3
  done
  wait "$pid" && code=0 || code=$?
  # The launcher is a process of its own: give it a moment to write its note.
  for _ in $(seq 100); do [ -f "$demo/install/files/launched.txt" ] && break; sleep 0.1; done
  # Wine takes a moment to open the window; shots from before it are blank.
  for shot in "$shot_name"-*.png; do
    [ -f "$shot" ] && [ "$(/usr/bin/convert "$shot" -format '%[fx:mean]' info:)" = 0 ] && rm -f "$shot"
  done
  echo "  requests to the server:"
  tail -n +"$((seen + 1))" "$demo/nginx/access.log" | sed 's/^/    /'
  if [ -f "$demo/install/files/launched.txt" ]; then
    echo "  launcher: $(head -n 1 "$demo/install/files/launched.txt")"
  else
    echo "  launcher: not started"
  fi
  echo "  updater exit code: $code"
  echo "  screenshots: $shot_name-*.png"
  local requests
  requests=$(( $(wc -l < "$demo/nginx/access.log") - seen ))
  if [ "$code" -ne 0 ] || [ ! -f "$demo/install/files/launched.txt" ] || [ "$requests" -ne "$expected" ]; then
    log_tail
    die "run \"$title\" went wrong (see above; $expected requests were expected)"
  fi
}

# The updater lives in the installation folder, where the client's
# installer puts it; it takes every path from its own folder.
cp "$win64/app/tessel-updater.exe" "$demo/install/"
run_updater "fresh install" 6    # the manifest and every file
run_updater "nothing to do" 1    # the manifest
say "changing one plugin and publishing again"
make_release 2
publish
run_updater "one plugin changed" 2  # the manifest and that plugin

say "installed files"
(cd "$demo/install" && find . -type f ! -name launched.txt ! -name 'tessel-updater.*' | sort | while read -r f; do
   printf '  %-28s %s\n' "$f" "$(md5sum < "$f" | cut -c1-32)"; done)
if diff -r -x launched.txt "$demo/release/files" "$demo/install/files" >/dev/null &&
   diff -r "$demo/release/plugins" "$demo/install/plugins" >/dev/null; then
  say "the installation matches the release"
else
  die "the installation differs from the release"
fi
