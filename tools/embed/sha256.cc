/*
 * Computes SHA-256 digests piece by piece over a libcrypto context that each object owns. An error
 * in any step sets failed_, which makes later updates do nothing and is reported only by Finish,
 * so callers need a single check.
 */
#include "tools/embed/sha256.h"

#include <openssl/evp.h>

#include <utility>

namespace embed {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  failed_ = ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// The source is left with a null context, which Update ignores and Finish turns into an error.
Sha256::Sha256(Sha256&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), failed_(other.failed_) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    // The old context is freed first, or overwriting the pointer would leak it.
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    failed_ = other.failed_;
  }
  return *this;
}

void Sha256::Update(std::span<const std::uint8_t> bytes) {
  if (failed_ || ctx_ == nullptr || bytes.empty()) return;
  failed_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1;
}

void Sha256::Update(std::string_view bytes) {
  Update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

base::Result<Digest> Sha256::Finish() {
  Digest d{};
  unsigned int n = 0;
  if (failed_ || ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, d.data(), &n) != 1 ||
      n != d.size()) {
    failed_ = true;
    return {{}, base::Error("sha256: libcrypto failed to make a digest")};
  }
  // A context is finished once.
  failed_ = true;
  return {d, std::nullopt};
}

std::string Hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (std::uint8_t b : d) {
    // High half first: 0xa5 gives "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace embed
