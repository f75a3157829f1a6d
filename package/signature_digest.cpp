// The digests of the signature module: BLAKE2b-256 one-shot, piece by piece, and a section's
// data cut into digest blocks.
#include <crypto++/blake2.h>
#include <sodium.h>

#include <cstring>

#include "package/signature.h"

namespace pkgsig {

static_assert(sizeof(crypto_generichash_state) <= 384, "digest state fits its room");
static_assert(alignof(crypto_generichash_state) <= 64, "digest state alignment");

bool InitCrypto() {
    // Picks the fastest implementation for this processor; 1 means it already had.
    return sodium_init() >= 0;
}

bool DigestOf(const uint8_t* bytes, size_t length, uint8_t out[kDigestSize]) {
    // Every block of a package is hashed here, twice in a run: Crypto++'s code for this
    // processor's vector unit where it has one (checked when the program starts), its portable
    // code otherwise. Same digest as libsodium's BLAKE2b-256 (the piece-by-piece one below).
    CryptoPP::BLAKE2b digest(false, kDigestSize);
    digest.Update(bytes, length);
    digest.TruncatedFinal(out, kDigestSize);
    return true;
}

Digest::Digest() {
    ok_ =
        InitCrypto() && crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_),
                                                nullptr, 0, kDigestSize) == 0;
}

bool Digest::Update(const uint8_t* bytes, size_t length) {
    ok_ = ok_ && crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                                           bytes, length) == 0;
    return ok_;
}

bool Digest::Final(uint8_t out[kDigestSize]) {
    ok_ = ok_ && crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out,
                                          kDigestSize) == 0;
    return ok_;
}

SectionDigest::SectionDigest(uint32_t blockSize) : blockSize_(blockSize) {
    ok_ = blockSize_ > 0;
}

bool SectionDigest::EndBlock() {
    uint8_t digest[kDigestSize];
    ok_ = ok_ && block_.Final(digest);
    if (ok_) digests_.insert(digests_.end(), digest, digest + kDigestSize);
    block_ = Digest();
    inBlock_ = 0;
    return ok_;
}

bool SectionDigest::Update(const uint8_t* bytes, size_t length) {
    while (ok_ && length > 0) {
        size_t take = blockSize_ - inBlock_;
        if (take > length) take = length;
        ok_ = block_.Update(bytes, take);
        inBlock_ += uint32_t(take);
        bytes += take;
        length -= take;
        if (inBlock_ == blockSize_) EndBlock();
    }
    return ok_;
}

bool SectionDigest::Final(uint8_t out[kDigestSize]) {
    if (inBlock_ > 0) EndBlock();
    return ok_ && DigestOf(digests_.data(), digests_.size(), out);
}

}  // namespace pkgsig
