// A test helper shared by the piece decoder's and the launcher's tests: a
// file's bytes cut into blocks, each its own gzip member, encoded as one
// text with the member index the generator writes for it, and a record
// that points at them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "testing/test_util.h"
#include "tools/embed/encode.h"
#include "tools/embed/generate.h"

namespace testutil {

// Text of `n` bytes that compresses somewhat, different for each seed.
inline std::string TextOf(std::size_t n, unsigned seed) {
  std::string out;
  for (unsigned i = seed; out.size() < n; i = i * 1103515245u + 12345u) {
    out += std::to_string(i % 100003) + (i % 3 == 0 ? "\n" : " ");
  }
  out.resize(n);
  return out;
}

// A file's text with its member index, and the records' view of it.
// `members` holds one entry even for a file of one member (where the
// record carries none), so that a test can find where its text begins.
struct Indexed {
  std::string bytes;
  std::string text;
  std::vector<records::Member> members;
  std::vector<std::string_view> chunks;
  records::DirFile rec;

  // Cuts the text into chunks of `chunk` characters and points rec at it,
  // as the file `path` (which must outlive rec; its last element is the
  // name). Changing characters of the text or fields of the index in place
  // afterwards changes what rec reads.
  void Finish(std::size_t chunk, std::string_view path = "/res/f",
              records::FileMode perm = 0644) {
    chunks.clear();
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      chunks.push_back(std::string_view(text).substr(at, chunk));
    }
    rec = Record(path, static_cast<std::int64_t>(bytes.size()), perm, 0, false);
    rec.Compressed = chunks;
    if (members.size() > 1) rec.Members = members;
  }
};

// `bytes` cut into members of `block` bytes, encoded as one text, with the
// index the generator writes for it, in chunks of `chunk` characters.
inline Indexed Encode(const std::string& bytes, std::size_t block, std::size_t chunk) {
  Indexed f;
  f.bytes = bytes;
  std::string binary;
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(block, bytes.size() - at);
    const std::string member =
        embed::GzipMember(Bytes(std::string_view(bytes).substr(at, n)), 6);
    sizes.push_back(member.size());
    binary += member;
    at += n;
  } while (at < bytes.size());
  f.members = embed::MemberIndex(sizes, block);
  if (f.members.empty()) f.members.push_back({.TextAt = 1, .Drop = 0, .FileAt = 0});
  f.text = embed::Base64Lines(Bytes(binary));
  f.Finish(chunk);
  return f;
}

}  // namespace testutil
