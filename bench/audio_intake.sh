#!/usr/bin/env bash
# Intake of a 60-minute MP3 interview: UploadAudio (copy, probe) and the reference conversion
# (mono 24 kHz WAV, cached), against ffmpeg doing the same conversion alone; wall time and peak
# memory (/usr/bin/time -v: the largest of the process and the children it waited for).
#
#   bash bench/audio_intake.sh BENCH_BINARY [rounds, default 3] [minutes, default 60]
# BENCH_BINARY is build/bench/bench_service_audio_intake (bench/run builds it).
set -euo pipefail
BIN=${1:?the bench_service_audio_intake binary}
ROUNDS=${2:-3}
MINUTES=${3:-60}
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)"; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Speech-like enough for the codecs: a voice-band tone over pink noise, stereo, 128 kbit/s.
ffmpeg -v error -nostdin -f lavfi -i "sine=f=180:r=44100:d=$((MINUTES * 60))" \
  -f lavfi -i "anoisesrc=c=pink:r=44100:a=0.05:d=$((MINUTES * 60))" \
  -filter_complex "[0][1]amix=inputs=2,pan=stereo|c0=c0|c1=c0" -c:a libmp3lame -b:a 128k "$WORK/interview.mp3"

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
maxrss() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }
now() { date +%s.%N; }

ours=() ours_rss=() self_rss=() anchor=() anchor_rss=()
for r in $(seq "$ROUNDS"); do
  # Both read the same file from the page cache (warm since it was written).
  mkdir -p "$WORK/run$r"
  out=$(/usr/bin/time -v -o "$WORK/time$r" "$BIN" "$WORK/interview.mp3" "$WORK/run$r")
  ours+=("$(awk '{for (i = 1; i <= NF; i++) if ($i == "total") print $(i + 1)}' <<<"$out")")
  self_rss+=("$(awk '{for (i = 1; i <= NF; i++) if ($i == "peak_rss_self") print $(i + 1)}' <<<"$out")")
  ours_rss+=("$(maxrss "$WORK/time$r")")
  echo "round $r: $out" >&2
  rm -rf "$WORK/run$r"

  t0=$(now)
  /usr/bin/time -v -o "$WORK/ftime$r" ffmpeg -y -hide_banner -loglevel error -nostdin -i "$WORK/interview.mp3" \
    -vn -map_metadata -1 -ac 1 -ar 24000 -c:a pcm_s16le -f wav "$WORK/alone.wav"
  anchor+=("$(echo "$(now) - $t0" | bc -l)")
  anchor_rss+=("$(maxrss "$WORK/ftime$r")")
  rm -f "$WORK/alone.wav"
done

o=$(median "${ours[@]}")
a=$(median "${anchor[@]}")
printf 'intake of %d min MP3 (s): median %.2f   ffmpeg alone median %.2f   ratio %.2f\n' "$MINUTES" "$o" "$a" \
  "$(echo "$o / $a" | bc -l)"
printf 'peak RSS (MiB): intake %.1f (its own process %.1f)   ffmpeg alone %.1f\n' \
  "$(echo "$(median "${ours_rss[@]}") / 1024" | bc -l)" "$(echo "$(median "${self_rss[@]}") / 1024" | bc -l)" \
  "$(echo "$(median "${anchor_rss[@]}") / 1024" | bc -l)"
