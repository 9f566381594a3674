// Micro-benchmarks of content decoding on data shaped like the payload: a
// 9 MiB file of mostly incompressible bytes (an archive) and a 1 MiB file
// of compressible text, each gzip-compressed with libdeflate and held as
// base64 in 80-character lines, as the generator writes them.
//
//   <build>/bin/decode_bench
//   KESTRELBOX_BENCH_FILE=res/Printers.zip <build>/bin/decode_bench
//
// The second form adds a third sample made from the named file.
//
// Base64 figures are GB/s of text; inflate, CRC-32 and whole-decoder
// figures are GB/s of decoded bytes. Inflate is measured for ISA-L, libdeflate
// and zlib on the same binary gzip members, each into a reused output
// buffer. Figures only; nothing here is a test.

#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/zeros.h"
#include "codecs/base64.h"
#include "codecs/content.h"
#include "records/records.h"
#include "tools/embed/encode.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Sample {
  const char* name;
  Bytes content;  // decoded bytes
  Bytes gzip;     // one gzip member
  std::string text;  // base64, 80-character lines, as in a record
};

Bytes Incompressible(std::size_t n) {
  std::mt19937_64 rng(1);
  Bytes b(n);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  // A few stretches of repeated structure, as archives have (headers,
  // stored small files).
  for (std::size_t at = 0; at + 4096 < n; at += 256 * 1024) {
    for (std::size_t k = 0; k < 4096; ++k) b[at + k] = static_cast<std::uint8_t>("PK\3\4 directory entry "[k % 20]);
  }
  return b;
}

Bytes Compressible(std::size_t n) {
  std::mt19937 rng(2);
  static const char* const kWords[] = {"<key>", "</key>", "<string>", "</string>", "CFBundle",
                                       "Identifier", "Version", "com.example.", "printer",
                                       "driver", "profile", "\n\t", "<dict>", "</dict>", "true"};
  Bytes b;
  while (b.size() < n) {
    std::string w = kWords[rng() % 15];
    if (rng() % 4 == 0) w += std::to_string(rng() % 10000);
    b.insert(b.end(), w.begin(), w.end());
  }
  b.resize(n);
  return b;
}

Sample Make(const char* name, Bytes content) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(9);
  Bytes gz(libdeflate_deflate_compress_bound(c, content.size()) + 18);
  const Bytes header = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
  std::copy(header.begin(), header.end(), gz.begin());
  std::size_t n = libdeflate_deflate_compress(c, content.data(), content.size(), gz.data() + 10, gz.size() - 18);
  libdeflate_free_compressor(c);
  gz.resize(10 + n);
  std::uint32_t crc = libdeflate_crc32(0, content.data(), content.size());
  for (std::uint32_t v : {crc, static_cast<std::uint32_t>(content.size())}) {
    for (int k = 0; k < 4; ++k) gz.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  std::string text = embed::Base64Lines(gz);
  return {name, std::move(content), std::move(gz), std::move(text)};
}

const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = [] {
    std::vector<Sample> s;
    s.push_back(Make("archive_9MiB", Incompressible(9 << 20)));
    s.push_back(Make("text_1MiB", Compressible(1 << 20)));
    if (const char* path = std::getenv("KESTRELBOX_BENCH_FILE")) {
      auto file = base::ReadWholeFile(path);
      if (file.err) {
        std::fprintf(stderr, "decode_bench: %s\n", file.err->Text().c_str());
      } else if (!file.value.empty()) {
        s.push_back(Make("file", Bytes(file.value.begin(), file.value.end())));
      }
    }
    return s;
  }();
  return samples;
}

// Benchmarks take the sample index as their first argument; index 2 (the
// named file) is skipped when no file was named.
const Sample* Pick(benchmark::State& state) {
  const auto i = static_cast<std::size_t>(state.range(0));
  if (i < Samples().size()) return &Samples()[i];
  state.SkipWithError("no KESTRELBOX_BENCH_FILE");
  return nullptr;
}

void Label(benchmark::State& state, const Sample& s) {
  state.SetLabel(std::string(s.name) + " ratio " +
                 std::to_string(static_cast<double>(s.gzip.size()) / s.content.size()).substr(0, 5));
}

void BM_Base64(benchmark::State& state, codecs::Base64Isa isa) {
  if (!codecs::Base64IsaSupported(isa)) {
    state.SkipWithError("not supported on this processor");
    return;
  }
  const Sample* sample = Pick(state);
  if (!sample) return;
  const Sample& s = *sample;
  std::vector<std::uint8_t> chunk(64 * 1024);  // as the content decoder reads
  for (auto _ : state) {
    codecs::Base64Decoder d(s.text, isa);
    while (d.Read(chunk) > 0) {
    }
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.text.size()));
  Label(state, s);
}
BENCHMARK_CAPTURE(BM_Base64, scalar, codecs::Base64Isa::kScalar)->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_Base64, ssse3, codecs::Base64Isa::kSsse3)->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_Base64, avx2, codecs::Base64Isa::kAvx2)->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_Base64, avx512vbmi, codecs::Base64Isa::kAvx512Vbmi)->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_Base64, neon, codecs::Base64Isa::kNeon)->DenseRange(0, 2);

// Times `inflate`, which decodes the sample's gzip member into `out` (room
// for its content) and says whether it could: GB/s of decoded bytes, or
// `failure` as the benchmark's error.
template <class Inflate>
void TimeInflate(benchmark::State& state, const char* failure, Inflate inflate) {
  const Sample* sample = Pick(state);
  if (!sample) return;
  const Sample& s = *sample;
  Bytes out(s.content.size());
  for (auto _ : state) {
    if (!inflate(s, out)) {
      state.SkipWithError(failure);
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.content.size()));
  Label(state, s);
}

void BM_InflateIsal(benchmark::State& state) {
  auto st = std::make_unique<inflate_state>();
  TimeInflate(state, "isal_inflate failed", [&](const Sample& s, Bytes& out) {
    isal_inflate_init(st.get());
    st->crc_flag = ISAL_GZIP;
    st->next_in = const_cast<std::uint8_t*>(s.gzip.data());
    st->avail_in = static_cast<std::uint32_t>(s.gzip.size());
    st->next_out = out.data();
    st->avail_out = static_cast<std::uint32_t>(out.size());
    return isal_inflate(st.get()) == ISAL_DECOMP_OK && st->block_state == ISAL_BLOCK_FINISH;
  });
}
BENCHMARK(BM_InflateIsal)->DenseRange(0, 2);

void BM_InflateLibdeflate(benchmark::State& state) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  TimeInflate(state, "libdeflate_gzip_decompress failed", [&](const Sample& s, Bytes& out) {
    std::size_t n = 0;
    return libdeflate_gzip_decompress(d, s.gzip.data(), s.gzip.size(), out.data(), out.size(),
                                      &n) == LIBDEFLATE_SUCCESS;
  });
  libdeflate_free_decompressor(d);
}
BENCHMARK(BM_InflateLibdeflate)->DenseRange(0, 2);

void BM_InflateZlib(benchmark::State& state) {
  TimeInflate(state, "zlib inflate failed", [](const Sample& s, Bytes& out) {
    z_stream z{};
    inflateInit2(&z, 16 + 15);
    z.next_in = const_cast<Bytef*>(s.gzip.data());
    z.avail_in = static_cast<uInt>(s.gzip.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return r == Z_STREAM_END;
  });
}
BENCHMARK(BM_InflateZlib)->DenseRange(0, 2);

void BM_Crc32(benchmark::State& state) {
  const Sample* sample = Pick(state);
  if (!sample) return;
  const Sample& s = *sample;
  const int which = static_cast<int>(state.range(1));
  for (auto _ : state) {
    std::uint32_t crc = which == 0   ? crc32_gzip_refl(0, s.content.data(), s.content.size())
                        : which == 1 ? libdeflate_crc32(0, s.content.data(), s.content.size())
                                     : static_cast<std::uint32_t>(crc32(0, s.content.data(),
                                                                        static_cast<uInt>(s.content.size())));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.content.size()));
  state.SetLabel(std::string(s.name) + (which == 0 ? " isa-l" : which == 1 ? " libdeflate" : " zlib"));
}
BENCHMARK(BM_Crc32)->ArgsProduct({{0, 2}, {0, 1, 2}});

// The whole decoder: text to a fresh result buffer, as the store does it.
void BM_DecodeContent(benchmark::State& state) {
  const Sample* sample = Pick(state);
  if (!sample) return;
  const Sample& s = *sample;
  codecs::ContentScratch scratch;  // reused, as a decoding thread does
  const std::string_view text = s.text;
  for (auto _ : state) {
    base::Result<codecs::Buffer> r =
        codecs::DecodeContent(std::span<const std::string_view>(&text, 1), scratch);
    if (!r.ok()) {
      state.SkipWithError(r.err->Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.value.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.content.size()));
  Label(state, s);
}
BENCHMARK(BM_DecodeContent)->DenseRange(0, 2);

// The check that leaves a piece of zeros a hole (base::AllZeros), on one
// piece of records::kPieceBytes: /0 all zeros, /1 zeros but the last byte
// (both read whole), /2 the text sample's first piece (not zeros from its
// first byte). Beside it, inflating that piece of zeros, gzip-compressed as
// the generator does, with libdeflate: what every piece of zeros costs
// before it is checked.
void BM_AllZeros(benchmark::State& state) {
  Bytes piece(records::kPieceBytes, 0);
  const int which = static_cast<int>(state.range(0));
  if (which == 1) piece.back() = 1;
  if (which == 2) {
    const Sample* text = Samples().size() > 1 ? &Samples()[1] : nullptr;
    if (!text || text->content.size() < piece.size()) {
      state.SkipWithError("no text sample of a piece");
      return;
    }
    piece.assign(text->content.begin(), text->content.begin() + piece.size());
  }
  for (auto _ : state) {
    bool zeros = base::AllZeros(piece);
    benchmark::DoNotOptimize(zeros);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
  state.SetLabel(which == 0 ? "zeros" : which == 1 ? "zeros but the last byte" : "text");
}
BENCHMARK(BM_AllZeros)->DenseRange(0, 2);

void BM_InflateAPieceOfZeros(benchmark::State& state) {
  const Bytes piece(records::kPieceBytes, 0);
  const std::string member = embed::GzipMember(piece, 9);
  Bytes out(piece.size());
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    std::size_t n = 0;
    if (libdeflate_gzip_decompress(d, member.data(), member.size(), out.data(), out.size(), &n) !=
        LIBDEFLATE_SUCCESS) {
      state.SkipWithError("libdeflate_gzip_decompress failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece.size()));
}
BENCHMARK(BM_InflateAPieceOfZeros);

}  // namespace

BENCHMARK_MAIN();
