// Micro-benchmarks on the shipped payload: building the store
// (newStaticStatic: every file decoded) and the launcher's extraction
// (Extract: the whole tree written from the records into a fresh
// directory).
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

#include "extract/extract.h"
#include "filestore/static.h"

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

// The decoded bytes of every file at or below the record `rec`.
std::int64_t RecordBytes(const records::DirFile& rec) {
  std::int64_t total = rec.IsDir ? 0 : rec.Size;
  for (const records::DirFile& child : rec.Files) total += RecordBytes(child);
  return total;
}

void BM_Extract(benchmark::State& state) {
  const std::int64_t bytes = RecordBytes(records::PayloadRoot());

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
    base::Result<sys::HeldDir> held = sys::HeldDir::Open(dist.string());
    extract::Extracted x =
        held.ok() ? extract::Extract(records::PayloadRoot(), held.value)
                  : extract::Extracted{.outcome = extract::Extracted::Outcome::kFailed,
                                          .err = held.err};
    state.PauseTiming();
    stdfs::remove_all(dist, ec);
    if (!x.ok()) {
      state.SkipWithError(x.err ? x.err->Text().c_str() : "extraction failed");
      break;
    }
    state.ResumeTiming();
  }
  stdfs::remove_all(root, ec);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
