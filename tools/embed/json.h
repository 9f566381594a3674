// JSON text for the generator's machine-readable listing (--list --json):
// strings, and the lossless form of byte strings that are not UTF-8. The
// listing's layout is written down in doc/payload_format.md.
#pragma once

#include <string>
#include <string_view>

namespace embed {

// Whether `bytes` is well-formed UTF-8 (RFC 3629): no overlong forms, no
// surrogates (U+D800 to U+DFFF), nothing above U+10FFFF, no sequence cut
// short.
bool IsUtf8(std::string_view bytes);

// Appends `text`, which must be UTF-8, as a JSON string literal: the
// quotes, '"' and '\' as \" and \\, the control characters (below 0x20,
// and 0x7f) as \u00XX (\n, \t and the others too), everything else as it
// is.
void AppendJsonString(std::string& out, std::string_view text);

// Appends the byte string `bytes` losslessly: a JSON string (as
// AppendJsonString) when it is UTF-8, else the object {"hex": "..."}
// holding every byte as two lower-case hex digits.
void AppendJsonBytes(std::string& out, std::string_view bytes);

}  // namespace embed
