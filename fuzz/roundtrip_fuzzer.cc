// The generator's encoding followed by the store's decoder, on arbitrary
// bytes. The first input byte picks the compression level; the rest is the
// content. The encoding must have its fixed layout (the ten header bytes,
// 80-character lines) and decode, by the store and by the independent
// reference, to exactly the content.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codecs/content.h"
#include "fuzz/check.h"
#include "fuzz/reference.h"
#include "tools/embed/encode.h"

using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const int level = data[0] % (embed::kMaxLevel + 1);
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::string_view want(reinterpret_cast<const char*>(bytes.data()),
                              bytes.size());

  const std::string text = embed::EncodeContent(bytes, level);
  Check(text.starts_with("\nH4sIAAAAAAAA/"), "encoding has the wrong start",
        text.substr(0, 20));
  Check(text.ends_with('\n'), "encoding does not end in a line break");
  // Lines of 80 characters, the last one 1 to 80.
  std::size_t line = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\n') {
      Check(line > 0 && line <= 80, "a line of the wrong length");
      if (i + 1 < text.size()) Check(line == 80, "a short line before the last");
      line = 0;
    } else {
      ++line;
    }
  }

  base::Result<codecs::Buffer> got = codecs::DecodeContent(text);
  Check(got.ok(), "the decoder rejects an encoding",
        got.ok() ? "" : got.err->Text());
  Check(got.value.view() == want, "round trip changed the bytes");

  const std::optional<std::string> ref = fuzzref::DecodeContent(text);
  Check(ref.has_value() && *ref == want, "the reference decodes it differently");
  return 0;
}
