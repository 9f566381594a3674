// The content decoder on arbitrary text. Every input either decodes, to the
// same bytes as the independent reference decoder gives, or fails with
// exactly one of the decoder's six texts, and then the reference fails too.
// The base64 layer on its own must agree with the reference's base64 step,
// with every instruction set the machine can run and whatever size of
// reads; at start the target says on stderr which loops it exercises and
// which of the build's this machine cannot run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/base64.h"
#include "codecs/content.h"
#include "fuzz/check.h"
#include "fuzz/reference.h"

namespace {

using fuzzcheck::Check;

// Whether `s` is "<prefix>N" with N a decimal number without leading zeros.
bool HasNumber(std::string_view s, std::string_view prefix,
               std::uint64_t& n) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  std::string_view digits = s.substr(prefix.size());
  if (digits.empty() || digits.size() > 19) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

std::size_t WithoutLineBreaks(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c != '\r' && c != '\n';
  return n;
}

// Everything a Base64Decoder yields for `text`, read `chunk` bytes at a
// time, and its final error ("" when none).
std::pair<std::string, std::string> Base64All(std::string_view text,
                                              codecs::Base64Isa isa,
                                              std::size_t chunk) {
  codecs::Base64Decoder b64(text, isa);
  std::string out;
  std::string buf(chunk, '\0');
  std::span<std::uint8_t> span(reinterpret_cast<std::uint8_t*>(buf.data()),
                               buf.size());
  while (std::size_t n = b64.Read(span)) out.append(buf.data(), n);
  return {out, b64.err() ? b64.err()->Text() : ""};
}

// The bulk loops of this build that the running processor supports.
const std::vector<codecs::Base64Isa>& RunnableIsas() {
  static const std::vector<codecs::Base64Isa> isas = [] {
    std::vector<codecs::Base64Isa> v;
    for (codecs::Base64Isa isa : codecs::Base64BuiltIsas()) {
      if (codecs::Base64IsaSupported(isa)) v.push_back(isa);
    }
    return v;
  }();
  return isas;
}

// "base64 loops exercised: scalar, SSSE3, AVX2; not on this machine, which
// lacks them: AVX-512 VBMI" ("none" when it lacks none).
std::string LoopReport() {
  std::string run, lacked;
  for (codecs::Base64Isa isa : codecs::Base64BuiltIsas()) {
    std::string& list = codecs::Base64IsaSupported(isa) ? run : lacked;
    if (!list.empty()) list += ", ";
    list += codecs::Base64IsaName(isa);
  }
  return "base64 loops exercised: " + run + "; not on this machine, which lacks them: " +
         (lacked.empty() ? "none" : lacked);
}

void CheckBase64(std::string_view text) {
  using codecs::Base64Isa;
  const auto want = fuzzref::Base64(text);
  const auto scalar = Base64All(text, Base64Isa::kScalar, 3);
  Check(scalar.second.empty() == want.has_value(),
        "base64 acceptance differs from the reference", scalar.second);
  if (want) Check(scalar.first == *want, "base64 bytes differ from the reference");
  // The read size varies with the input, so the runs try them all.
  const std::size_t chunk = 3 + text.size() % 200;
  for (Base64Isa isa : RunnableIsas()) {
    Check(Base64All(text, isa, chunk) == scalar,
          "base64 results depend on the instruction set or the read size");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::fprintf(stderr, "decode_fuzzer: %s\n", LoopReport().c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckBase64(text);
  base::Result<codecs::Buffer> got = codecs::DecodeContent(text);
  const std::optional<std::string> want = fuzzref::DecodeContent(text);

  // The same text in chunks, as a record's Compressed may hold it: cut at
  // points the input chooses (inside quanta, lines, anywhere), with an
  // empty chunk among them, it decodes to the same bytes or error.
  {
    const std::size_t a = size == 0 ? 0 : data[0] % (size + 1);
    const std::size_t b = size == 0 ? 0 : (a + data[size - 1] * 7) % (size + 1);
    const std::size_t lo = std::min(a, b), hi = std::max(a, b);
    const std::string_view chunks[] = {text.substr(0, lo), text.substr(lo, 0),
                                       text.substr(lo, hi - lo), text.substr(hi)};
    base::Result<codecs::Buffer> cut = codecs::DecodeContent(chunks);
    Check(cut.ok() == got.ok() && cut.err == got.err &&
              cut.value.view() == got.value.view(),
          "decoding in chunks differs from decoding the whole text");
  }

  if (got.ok()) {
    // zlib refuses some Huffman codes and reserved symbols that libdeflate
    // decodes (see RefusedForLenientCode); the trailer still vouches for the
    // bytes, so exactly those disagreements are allowed.
    if (!want.has_value() && fuzzref::RefusedForLenientCode(text)) return 0;
    Check(want.has_value(), "decoded, but the reference decoder fails");
    Check(got.value.view() == *want, "decoded bytes differ from the reference");
    return 0;
  }

  const std::string& err = got.err->Text();
  Check(got.value.empty(), "a failure returned bytes", err);
  Check(!want.has_value(), "failed, but the reference decoder succeeds", err);

  const std::size_t chars = WithoutLineBreaks(text);
  std::uint64_t n = 0;
  // "EOF" is the answer for an empty text, and only for one.
  Check((chars == 0) == (err == "EOF"), "EOF and the empty text disagree", err);
  if (err == "EOF" || err == "unexpected EOF" ||
      err == "gzip: invalid header" || err == "gzip: invalid checksum") {
    // The texts without a number.
  } else if (HasNumber(err, "illegal base64 data at input byte ", n)) {
    Check(n < chars, "base64 error offset past the end of the text", err);
  } else if (HasNumber(err, "flate: corrupt input before offset ", n)) {
    // The offset counts binary bytes, at most three for four characters.
    Check(n <= chars / 4 * 3, "flate error offset past the end of the data",
          err);
  } else {
    fuzzcheck::Fail("an error text that is not one of the six", err);
  }
  return 0;
}
