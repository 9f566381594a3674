#!/usr/bin/env bash
# Builds the fuzz targets (the `fuzz` preset, in build-fuzz/) and runs each
# for SECONDS, one after the other, or PARALLEL at a time.
#
#   fuzz/run.sh SECONDS [TARGET...]     TARGET: decode path roundtrip pieces
#   PARALLEL=2 fuzz/run.sh 600          two targets at once
#   FUZZ_FLAGS=-max_len=65536 fuzz/run.sh 600 decode   more libFuzzer flags
#
# Inputs that add coverage are kept in build-fuzz/fuzz/corpus/<target>/
# (the committed seeds in fuzz/corpus/<target>/ are only read), crashes in
# build-fuzz/fuzz/artifacts/, each run's output in build-fuzz/fuzz/logs/.
# Prints, per target, what it said of itself at start (decode: which base64
# loops it exercises and which this machine lacks), libFuzzer's last status
# line (executions, cov:, ft:) and its final statistics. Exits non-zero
# when a target found a crash.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
seconds=$1
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decode path roundtrip pieces)
parallel=${PARALLEL:-1}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build-fuzz/fuzz
mkdir -p "$out/artifacts" "$out/logs"

# Arrays that may be empty are expanded as ${a[@]+"${a[@]}"}: bash 3.2
# (macOS) takes a plain "${a[@]}" of an empty array for an unset variable
# under set -u.
run_one() {
  local t=$1
  local dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  mkdir -p "$out/corpus/$t"
  "build-fuzz/bin/${t}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    ${dict[@]+"${dict[@]}"} ${FUZZ_FLAGS:-} \
    -artifact_prefix="$out/artifacts/${t}-" \
    "$out/corpus/$t" "fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1
}

status=0
pids=()
names=()
for t in "${targets[@]}"; do
  if [ ! -x "build-fuzz/bin/${t}_fuzzer" ]; then
    echo "run.sh: no fuzz target '$t'" >&2
    exit 2
  fi
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in ${pids[@]+"${pids[@]}"}; do wait "$p" || status=1; done

for t in "${names[@]}"; do
  echo "== $t"
  grep -m 1 -E "^${t}_fuzzer: " "$out/logs/$t.log" || true
  grep -E '^#[0-9]+' "$out/logs/$t.log" | tail -1 || true
  grep -E '^(stat::|SUMMARY|==[0-9]+==ERROR|CHECK FAILED)' "$out/logs/$t.log" || true
done
exit $status
