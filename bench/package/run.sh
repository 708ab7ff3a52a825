#!/usr/bin/env bash
# Times `kelm-cli package` against FFmpeg's plain slicing (`-c copy`, same
# segment length) on one large H.264 input with 2-second and 10-second segments,
# and on a batch of 20 small files with two jobs at once; reports wall and CPU
# ratios, kelm-cli's own peak memory, and whether any plain .ts file appeared
# under the temporary folder while kelm-cli ran (watched with inotify).
#
# kelm-cli starts FFmpeg with allocator settings that keep freed memory in the
# process (see ChildProcess::FreedMemory), which makes FFmpeg itself faster.
# So plain slicing is timed twice: as FFmpeg runs by default, and with the same
# settings ("tuned"); the second ratio is the cost of sealing alone.
#
#   bench/package/run.sh [path/to/kelm-cli]
#
# Environment: BENCH_DIR (work folder, default /tmp/kelm-bench; inputs are kept
# there between runs), BENCH_ROUNDS (default 3; medians are reported),
# BENCH_SECONDS (large input's length, default 60).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cli="${1:-$root/build/kelm-cli}"
bench_dir="${BENCH_DIR:-/tmp/kelm-bench}"
rounds="${BENCH_ROUNDS:-3}"
seconds="${BENCH_SECONDS:-60}"
ffmpeg="$(command -v ffmpeg)"
timer=/usr/bin/time
tunables="glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=268435456"

[ -x "$cli" ] || { echo "kelm-cli not found at $cli (build it, or pass its path)" >&2; exit 1; }
[ -x "$timer" ] || { echo "/usr/bin/time is missing (Debian package: time)" >&2; exit 1; }
command -v inotifywait >/dev/null || { echo "inotifywait is missing (Debian package: inotify-tools)" >&2; exit 1; }
mkdir -p "$bench_dir/inputs" "$bench_dir/tmp"
input="$bench_dir/inputs/bench.mp4"

# About 300 MB: 720p with noise (so the bit rate holds), 40 Mbit/s, a key frame
# every 2 seconds so that FFmpeg can cut close to the segment length.
if [ ! -s "$input" ]; then
  echo "making the large input ($seconds s of H.264 at 40 Mbit/s) ..." >&2
  "$ffmpeg" -v error -nostdin -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=30,noise=alls=20:allf=t" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
    -c:v libx264 -preset fast -b:v 40M -maxrate 40M -bufsize 80M -g 60 \
    -c:a aac -b:a 128k -f mp4 "$input.part"
  mv "$input.part" "$input"
fi
small=()
for i in $(seq -w 1 20); do
  f="$bench_dir/inputs/small_$i.mp4"
  if [ ! -s "$f" ]; then
    "$ffmpeg" -v error -nostdin -y -f lavfi -i "testsrc2=size=640x360:rate=25" \
      -f lavfi -i "sine=frequency=$((300 + 10#$i * 20))" -t 8 -c:v libx264 -preset veryfast -b:v 2M -g 50 \
      -c:a aac -shortest "$f.part.mp4"
    mv "$f.part.mp4" "$f"
  fi
  small+=("$f")
done

# Runs one command under /usr/bin/time; prints "wall_seconds cpu_seconds"
# (the CPU time counts the command's children, FFmpeg included).
measure() {
  local stats="$bench_dir/time.txt"
  "$timer" -f '%e %U %S' -o "$stats" "$@" >/dev/null 2>"$bench_dir/stderr.txt" || {
    echo "failed: $*" >&2; cat "$bench_dir/stderr.txt" >&2; exit 1; }
  tail -n 1 "$stats" | awk '{ printf "%s %.2f\n", $1, $2 + $3 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Plain slicing of every input given, two FFmpeg runs at once: what kelm-cli's
# `-j 2` is compared with. Used as: batch_plain SEGMENT OUT INPUT...
cat > "$bench_dir/plain-batch.sh" <<'SCRIPT'
#!/bin/sh
segment="$1"; out="$2"; shift 2
for f in "$@"; do echo "$f"; done | xargs -P 2 -I{} sh -c '
  stem=$(basename "$1" .mp4); mkdir -p "$3/$stem"
  exec ffmpeg -nostdin -loglevel error -i "$1" -c copy -hls_time "$2" -hls_playlist_type vod \
    -hls_segment_filename "$3/$stem/${stem}_%08d.ts" "$3/$stem/$stem.m3u8" -y' sh {} "$segment" "$out"
SCRIPT
chmod +x "$bench_dir/plain-batch.sh"

# Every .ts name created under the temporary folder is looked at at once: a
# named pipe is fine, a regular file would be a plain segment on disk.
plain_log="$bench_dir/plain-files.txt"
: > "$plain_log"
(inotifywait -q -m -r -e create --format '%w%f' "$bench_dir/tmp" 2>/dev/null &
 echo $! > "$bench_dir/watcher.pid"; wait) |
  while read -r path; do
    case "$path" in *.ts) if [ -f "$path" ] && [ ! -p "$path" ]; then echo "$path" >> "$plain_log"; fi ;; esac
  done &
trap 'kill "$(cat "$bench_dir/watcher.pid" 2>/dev/null)" 2>/dev/null || true' EXIT
sleep 0.5

results=()
# name, segment length, inputs...
run_case() {
  local name="$1" segment="$2"; shift 2
  local pw=() pc=() tw=() tc=() kw=() kc=() w c
  for round in $(seq 1 "$rounds"); do
    # Each run starts from the same state, and the order turns from round to
    # round: on a virtual machine, memory just freed can be slow to take again.
    local order=(plain tuned kelm)
    order=("${order[@]:$(( round % 3 ))}" "${order[@]:0:$(( round % 3 ))}")
    for what in "${order[@]}"; do
      rm -rf "$bench_dir/plain" "$bench_dir/kelm"; sync
      case "$what" in
        plain) read -r w c < <(measure "$bench_dir/plain-batch.sh" "$segment" "$bench_dir/plain" "$@")
               pw+=("$w"); pc+=("$c") ;;
        tuned) read -r w c < <(GLIBC_TUNABLES="$tunables" measure "$bench_dir/plain-batch.sh" "$segment" "$bench_dir/plain" "$@")
               tw+=("$w"); tc+=("$c") ;;
        kelm)  read -r w c < <(TMPDIR="$bench_dir/tmp" measure "$cli" package -j 2 -o "$bench_dir/kelm" -s "$segment" "$@")
               kw+=("$w"); kc+=("$c") ;;
      esac
    done
    echo "$name, round $round: plain ${pw[-1]} s, tuned plain ${tw[-1]} s, kelm-cli ${kw[-1]} s" >&2
  done
  rm -rf "$bench_dir/plain"
  TMPDIR="$bench_dir/tmp" "$cli" package -j 2 -o "$bench_dir/kelm" -s "$segment" "$@" >/dev/null 2>&1
  for playlist in "$bench_dir"/kelm/*/*.m3u8; do
    "$cli" verify "$playlist" >/dev/null || { echo "$playlist does not verify" >&2; exit 1; }
  done
  med() { printf '%s\n' "$@" | median; }
  results+=("$name|$(med "${pw[@]}")|$(med "${pc[@]}")|$(med "${tw[@]}")|$(med "${tc[@]}")|$(med "${kw[@]}")|$(med "${kc[@]}")")
}

run_case "large input, 2 s segments" 2 "$input"
run_case "large input, 10 s segments" 10 "$input"
run_case "20 small files, -j 2" 2 "${small[@]}"

# kelm-cli's own peak memory (not its FFmpeg children's), read from /proc while
# it packages the large input.
rm -rf "$bench_dir/kelm"
TMPDIR="$bench_dir/tmp" "$cli" package -o "$bench_dir/kelm" -s 2 "$input" >/dev/null 2>&1 &
job=$!; own_kib=0
while kill -0 "$job" 2>/dev/null; do
  v=$(awk '/VmHWM/ { print $2 }' "/proc/$job/status" 2>/dev/null || true)
  [ -n "$v" ] && own_kib=$v
  sleep 0.01
done
wait "$job"
sleep 0.5

echo "input: $(( $(stat -c %s "$input") / 1000000 )) MB, $seconds s; medians of $rounds rounds; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %8s %8s %8s | %8s %8s %8s | %11s %11s\n' "" "plain s" "tuned s" "kelm s" "plain cpu" "tuned cpu" "kelm cpu" "vs plain" "vs tuned"
for row in "${results[@]}"; do
  IFS='|' read -r name pw pc tw tc kw kc <<<"$row"
  awk -v n="$name" -v pw="$pw" -v pc="$pc" -v tw="$tw" -v tc="$tc" -v kw="$kw" -v kc="$kc" 'BEGIN {
    printf "%-28s %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f | %4.2fx/%4.2fx %4.2fx/%4.2fx\n", n, pw, tw, kw, pc, tc, kc,
      kw / pw, (pc > 0 ? kc / pc : 0), kw / tw, (tc > 0 ? kc / tc : 0) }'
done
echo "ratios: wall/cpu; targets against plain: wall <= 1.10x, cpu <= 1.3x"
printf 'kelm-cli own peak memory: %.1f MiB\n' "$(awk -v k="$own_kib" 'BEGIN { print k / 1024 }')"
if [ -s "$plain_log" ]; then
  echo "PLAIN .ts FILES appeared under the temporary folder:"; cat "$plain_log"; exit 1
fi
echo "plain .ts files under the temporary folder during the runs: none"
