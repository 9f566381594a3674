// A deliberately plain second decoder for the content encoding, written
// apart from the store's: a character-by-character base64 decoder and
// zlib's inflate for the gzip members. The fuzz targets compare the store's
// decoder with it, so it shares no code with filestore/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fuzzref {

// Drops every "\r" and "\n", decodes the rest as base64 (standard alphabet;
// length a multiple of four; "=" only as the last one or two characters;
// the unused low bits before the padding zero, as the store's decoder
// demands, so that each byte string has one encoding) and returns the
// bytes, or nullopt when the text is not such base64.
std::optional<std::string> Base64(std::string_view text);

// Inflates `gz`, one or more complete gzip members back to back, with each
// member's CRC-32 and length checked by zlib. Returns the concatenated
// contents, or nullopt when `gz` is empty, damaged, truncated or followed by
// anything that is not another complete member.
std::optional<std::string> Gunzip(std::string_view gz);

// Gunzip(Base64(text)), nullopt when either step fails.
std::optional<std::string> DecodeContent(std::string_view text);

// Whether zlib refuses `text` for one of the Huffman-code details that the
// store's inflater (libdeflate) is lenient about: a code that is incomplete
// yet has no codeword or one codeword of length 1, for any of a dynamic
// block's three codes ("invalid code lengths set", "invalid literal/lengths
// set", "invalid distances set"), where libdeflate decodes either one-bit
// codeword as that symbol, or an empty code's bits as symbol 0 ("invalid
// literal/length code", "invalid distance code"); the reserved symbols 286
// and 287 (length 258) and distance codes 30 and 31 ("invalid literal/length
// code", "invalid distance code"); and more than 286 length or 30 distance
// codes declared ("too many length or distance symbols"). The member's CRC-32
// and length are still checked, so the bytes returned are the right ones.
bool RefusedForLenientCode(std::string_view text);

}  // namespace fuzzref
