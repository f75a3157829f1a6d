// The digests of the signature module: BLAKE2b-256 one-shot, piece by piece, and a section's
// data cut into digest blocks.
#include <sodium.h>
#ifdef UPDATER_CRYPTOPP_BLAKE2B
#include <crypto++/blake2.h>
#endif

#include <cstring>

#include "package/signature.h"

namespace pkgsig {

// Digest casts its state_ to libsodium's state type, so a library whose state outgrows this room
// or needs stricter alignment has to stop the build here.
static_assert(sizeof(crypto_generichash_state) <= 384, "digest state fits its room");
static_assert(alignof(crypto_generichash_state) <= 64, "digest state alignment");

bool InitCrypto() {
    // Picks the fastest implementation for this processor; 1 means it already had.
    return sodium_init() >= 0;
}

bool DigestOf(const uint8_t* bytes, size_t length, uint8_t out[kDigestSize]) {
#ifdef UPDATER_CRYPTOPP_BLAKE2B
    // Every block of a package is hashed here, twice in a run. On 32-bit ARM libsodium has
    // portable code only; Crypto++ has NEON code, used where the processor has the unit
    // (checked when the program starts), its portable code otherwise. The same digest as
    // libsodium's BLAKE2b-256 (the piece-by-piece one below).
    CryptoPP::BLAKE2b digest(false, kDigestSize);
    digest.Update(bytes, length);
    digest.TruncatedFinal(out, kDigestSize);
    return true;
#else
    return InitCrypto() && crypto_generichash(out, kDigestSize, bytes, length, nullptr, 0) == 0;
#endif
}

Digest::Digest() {
    ok_ =
        InitCrypto() && crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_),
                                                nullptr, 0, kDigestSize) == 0;
}

bool Digest::Update(const uint8_t* bytes, size_t length) {
    // Once ok_ is false no later call reaches the library, so a caller may check the result of
    // Final alone.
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
    // A finished state cannot take more bytes, so the next block starts from a fresh one.
    block_ = Digest();
    inBlock_ = 0;
    return ok_;
}

bool SectionDigest::Update(const uint8_t* bytes, size_t length) {
    while (ok_ && length > 0) {
        // Pieces need not line up with blocks: with 65536-byte blocks and 60000 bytes already in,
        // a piece of 10000 gives 5536 to this block and 4464 to the next.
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
    // A part-filled block still has to be closed; after an exact multiple of the block size there
    // is none, and empty data gives the digest of an empty list.
    if (inBlock_ > 0) EndBlock();
    return ok_ && DigestOf(digests_.data(), digests_.size(), out);
}

}  // namespace pkgsig
