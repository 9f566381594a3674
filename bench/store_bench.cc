// Micro-benchmarks of the launcher's two big steps on the shipped payload:
// building the store (newStaticStatic: every file decoded) and extraction
// (create: the whole "/res" tree written into a fresh directory).
//
//   <build>/bin/store_bench
//
// Throughput is of decoded payload bytes. Figures only; nothing here is a
// test. Note that repeated builds in one process reuse memory the allocator
// already holds, so they do not pay the first touch of fresh pages that a
// single launcher run pays: the whole-process figures come from
// bench/compare.py.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "filestore/static.h"
#include "launcher/launcher.h"

namespace {

filestore::Config EmbeddedConfig() {
  return {.UseStaticFiles = true,
          .FallbackToDisk = false,
          .AbsPkgPath = "/kestrelbox/res"};
}

// The decoded bytes of every file at or below the store directory `path`.
std::int64_t TreeBytes(filestore::Files& fs, const std::string& path) {
  std::int64_t total = 0;
  base::Result<filestore::EntryList> list = fs.ReadDir(path);
  if (!list.ok()) return 0;
  for (const auto& info : list.value) {
    std::string child = path + "/" + info->Name();
    total += info->IsDir() ? TreeBytes(fs, child) : info->Size();
  }
  return total;
}

void BM_NewStaticStatic(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (auto _ : state) {
    filestore::Config config = EmbeddedConfig();
    base::Result<filestore::Files> fs = filestore::newStaticStatic(config);
    state.PauseTiming();
    if (!fs.ok()) {
      state.SkipWithError(fs.err->Text().c_str());
      break;
    }
    if (bytes == 0) bytes = TreeBytes(fs.value, "/res");
    fs.value = filestore::Files();  // the store's memory goes back, untimed
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_NewStaticStatic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Create(benchmark::State& state) {
  filestore::Config config = EmbeddedConfig();
  base::Result<filestore::Files> fs = filestore::newStaticStatic(config);
  if (!fs.ok()) {
    state.SkipWithError(fs.err->Text().c_str());
    return;
  }
  const std::int64_t bytes = TreeBytes(fs.value, "/res");

  namespace stdfs = std::filesystem;
  std::error_code ec;
  stdfs::path base = stdfs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "store_bench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const stdfs::path root = tmpl;

  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const stdfs::path dist = root / std::to_string(n++);
    stdfs::create_directory(dist, ec);
    state.ResumeTiming();
    base::Status err = kestrelbox::create(fs.value, dist.string(), "/res");
    state.PauseTiming();
    stdfs::remove_all(dist, ec);
    if (err) {
      state.SkipWithError(err->Text().c_str());
      break;
    }
    state.ResumeTiming();
  }
  stdfs::remove_all(root, ec);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
