// SHA-256 digests, through OpenSSL's libcrypto. Only the generator uses
// them: the launcher compares the digest it was built with, never makes
// one.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

// OpenSSL's digest context, kept opaque here.
struct evp_md_ctx_st;

namespace embed {

using Digest = std::array<std::uint8_t, 32>;

// A digest taken a piece at a time: Update with the bytes in order, then
// Finish once. Movable, not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const std::uint8_t> bytes);
  void Update(std::string_view bytes);

  // The digest of everything given to Update. Fails with "sha256: ..."
  // when libcrypto failed at any step (it could not allocate its context,
  // say); called a second time, or on a moved-from object, it fails too.
  base::Result<Digest> Finish();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  bool failed_ = false;
};

// `d` as 64 lower-case hex digits.
std::string Hex(const Digest& d);

}  // namespace embed
