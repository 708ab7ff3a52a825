#!/usr/bin/env bash
# Times `kelm-cli package` against FFmpeg's plain slicing and FFmpeg's own AES-128
# HLS pass on one large H.264 input, and reports kelm-cli's peak memory.
#
#   bench/package/run.sh [path/to/kelm-cli]
#
# Environment: BENCH_DIR (work folder, default /tmp/kelm-bench; the input is kept
# there between runs), BENCH_ROUNDS (default 3; the median is reported),
# BENCH_SECONDS (input length, default 60), BENCH_SEGMENT (default 10).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cli="${1:-$root/build/kelm-cli}"
bench_dir="${BENCH_DIR:-/tmp/kelm-bench}"
rounds="${BENCH_ROUNDS:-3}"
seconds="${BENCH_SECONDS:-60}"
segment="${BENCH_SEGMENT:-10}"
ffmpeg="$(command -v ffmpeg)"
timer=/usr/bin/time

[ -x "$cli" ] || { echo "kelm-cli not found at $cli (build it, or pass its path)" >&2; exit 1; }
[ -x "$timer" ] || { echo "/usr/bin/time is missing (Debian package: time)" >&2; exit 1; }
mkdir -p "$bench_dir"
input="$bench_dir/bench.mp4"

# About 300 MB: 720p with noise (so the bit rate holds), 40 Mbit/s, a key frame
# every 2 seconds so that FFmpeg can cut close to the segment length.
if [ ! -s "$input" ]; then
  echo "making the input ($seconds s of H.264 at 40 Mbit/s) ..." >&2
  "$ffmpeg" -v error -nostdin -y \
    -f lavfi -i "testsrc2=size=1280x720:rate=30,noise=alls=20:allf=t" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
    -c:v libx264 -preset fast -b:v 40M -maxrate 40M -bufsize 80M -g 60 \
    -c:a aac -b:a 128k -f mp4 "$input.part"
  mv "$input.part" "$input"
fi
input_bytes=$(stat -c %s "$input")

# Runs one command under /usr/bin/time; prints "wall_seconds peak_kib cpu_seconds"
# (the CPU time counts the command's children, FFmpeg included).
measure() {
  local stats="$bench_dir/time.txt"
  "$timer" -f '%e %M %U %S' -o "$stats" "$@" >/dev/null 2>"$bench_dir/stderr.txt" || {
    echo "failed: $*" >&2; cat "$bench_dir/stderr.txt" >&2; exit 1; }
  tail -n 1 "$stats" | awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

plain_times=(); kelm_times=(); kelm_peaks=(); enc_times=()
plain_cpus=(); kelm_cpus=(); enc_cpus=()
for round in $(seq 1 "$rounds"); do
  rm -rf "$bench_dir/plain" "$bench_dir/kelm" "$bench_dir/enc"
  mkdir -p "$bench_dir/plain" "$bench_dir/enc"
  sync

  read -r wall _ cpu < <(measure "$ffmpeg" -nostdin -i "$input" -c copy -hls_time "$segment" \
    -hls_playlist_type vod -hls_segment_filename "$bench_dir/plain/bench_%08d.ts" \
    "$bench_dir/plain/bench.m3u8" -y)
  plain_times+=("$wall"); plain_cpus+=("$cpu"); sync

  read -r wall peak cpu < <(measure "$cli" package -o "$bench_dir/kelm" -s "$segment" "$input")
  kelm_times+=("$wall"); kelm_peaks+=("$peak"); kelm_cpus+=("$cpu"); sync

  read -r wall _ cpu < <(measure "$ffmpeg" -nostdin -i "$input" -c copy -hls_time "$segment" \
    -hls_playlist_type vod -hls_enc 1 -hls_enc_key 000102030405060708090a0b0c0d0e0f \
    -hls_segment_filename "$bench_dir/enc/bench_%08d.ts" "$bench_dir/enc/bench.m3u8" -y)
  enc_times+=("$wall"); enc_cpus+=("$cpu"); sync
  echo "round $round: plain ${plain_times[-1]} s, kelm-cli ${kelm_times[-1]} s, ffmpeg aes-128 ${enc_times[-1]} s" >&2
done

"$cli" verify "$bench_dir/kelm/bench/bench.m3u8" >/dev/null || { echo "the package does not verify" >&2; exit 1; }

# /usr/bin/time's peak is the largest of kelm-cli and its FFmpeg children; kelm-cli's
# own peak is read from /proc while one more job runs.
rm -rf "$bench_dir/kelm"
"$cli" package -o "$bench_dir/kelm" -s "$segment" "$input" >/dev/null 2>&1 &
job=$!; own_kib=0
while kill -0 "$job" 2>/dev/null; do
  v=$(awk '/VmHWM/ { print $2 }' "/proc/$job/status" 2>/dev/null || true)
  [ -n "$v" ] && own_kib=$v
  sleep 0.01
done
wait "$job"
# The job's duration probe (FFmpeg reading the input's header) is part of the job
# but not of plain slicing; timed alone so the ratio can be read without it.
probe=$(for i in 1 2 3; do
  "$timer" -f '%e' -o "$bench_dir/probe.txt" "$ffmpeg" -nostdin -i "$input" >/dev/null 2>&1 || true
  tail -n 1 "$bench_dir/probe.txt"
done | median)

plain=$(printf '%s\n' "${plain_times[@]}" | median)
kelm=$(printf '%s\n' "${kelm_times[@]}" | median)
enc=$(printf '%s\n' "${enc_times[@]}" | median)
plain_cpu=$(printf '%s\n' "${plain_cpus[@]}" | median)
kelm_cpu=$(printf '%s\n' "${kelm_cpus[@]}" | median)
enc_cpu=$(printf '%s\n' "${enc_cpus[@]}" | median)
peak_kib=$(printf '%s\n' "${kelm_peaks[@]}" | sort -n | tail -n 1)
largest=$(find "$bench_dir/plain" -name '*.ts' -printf '%s\n' | sort -n | tail -n 1)
segments=$(find "$bench_dir/plain" -name '*.ts' | wc -l)
limit_kib=$(( (2 * largest + 32 * 1024 * 1024) / 1024 ))

awk -v in_mb="$(( input_bytes / 1000000 ))" -v segs="$segments" -v big="$largest" \
    -v plain="$plain" -v kelm="$kelm" -v enc="$enc" -v peak="$peak_kib" -v limit="$limit_kib" \
    -v rounds="$rounds" -v pc="$plain_cpu" -v kc="$kelm_cpu" -v ec="$enc_cpu" \
    -v load="$(cut -d' ' -f1 /proc/loadavg)" -v own="$own_kib" -v probe="$probe" 'BEGIN {
  printf "input: %d MB, %d segments, largest %.1f MiB; median of %d rounds\n", in_mb, segs, big / 1048576, rounds
  printf "load average at the end: %s (wall times stretch on a busy machine)\n", load
  printf "%-28s %8s %8s %8s\n", "", "wall s", "ratio", "cpu s"
  printf "%-28s %8.2f %8.2f %8.2f\n", "ffmpeg plain slicing", plain, 1, pc
  printf "%-28s %8.2f %8.2f %8.2f   (target ratio <= 1.25)\n", "kelm-cli package", kelm, kelm / plain, kc
  printf "%-28s %8.2f %8.2f %8.2f\n", "ffmpeg -hls_enc (AES-128)", enc, enc / plain, ec
  printf "kelm-cli job without its duration probe (%.2f s): ratio %.2f\n", probe, (kelm - probe) / plain
  printf "peak RSS with FFmpeg children: %.1f MiB; kelm-cli alone: %.1f MiB (target <= %.1f MiB = 2 x largest segment + 32 MiB)\n", peak / 1024, own / 1024, limit / 1024
}'
