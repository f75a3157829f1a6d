// Keys: key files, key ids and key pairs.
#include <sodium.h>

#include <cstring>
#include <string>

#include "package/signature.h"

namespace pkgsig {
namespace {

static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == kPublicKeySize, "public key size");
static_assert(crypto_sign_ed25519_SEEDBYTES == kSeedSize, "seed size");

// Takes both cases, though Hex writes lower case; -1 marks a character that is no hex digit.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Hex(const uint8_t* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < length; ++i) {
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 15];
    }
    return s;
}

// The one key line of a key file, "WORD HEX", with the bytes it names.
bool ParseKeyFile(const std::string& text, const char* word, uint8_t* out, size_t length) {
    bool found = false;
    size_t at = 0;
    // The last pass takes what follows the final newline, which may be nothing; at then becomes
    // size + 1 and ends the loop, for empty text too.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string prefix = std::string(word) + " ";
        // The exact length keeps the digit reads below inside the line: a public key line is 15
        // characters of prefix plus 64 digits, 79 in all. A second key line, trailing blanks or
        // another word make the whole file fail.
        if (found || line.size() != prefix.size() + 2 * length ||
            line.compare(0, prefix.size(), prefix) != 0)
            return false;
        for (size_t i = 0; i < length; ++i) {
            int hi = HexValue(line[prefix.size() + 2 * i]);
            int lo = HexValue(line[prefix.size() + 2 * i + 1]);
            // A failure here can leave out partly written, so callers must not use the key after
            // false.
            if (hi < 0 || lo < 0) return false;
            out[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        found = true;
    }
    return found;
}

}  // namespace

KeyId KeyIdOf(const PublicKey& key) {
    uint8_t full[kDigestSize];
    KeyId id;
    // Without a digest the id is all zero: it may then match no key, or the wrong one, but
    // the signature is checked against the key itself all the same.
    if (!DigestOf(key.bytes, sizeof(key.bytes), full)) std::memset(full, 0, sizeof(full));
    // The id is just the front of the digest, so equal ids do not prove equal keys.
    std::memcpy(id.bytes, full, sizeof(id.bytes));
    return id;
}

void FormatKeyId(const KeyId& id, char out[2 * kKeyIdSize + 1]) {
    const std::string s = Hex(id.bytes, sizeof(id.bytes));
    std::memcpy(out, s.c_str(), s.size() + 1);
}

bool ParsePublicKeyFile(const std::string& text, PublicKey* key) {
    return ParseKeyFile(text, "ed25519-public", key->bytes, sizeof(key->bytes));
}

bool ParseSecretKeyFile(const std::string& text, SecretKey* key) {
    return ParseKeyFile(text, "ed25519-secret", key->seed, sizeof(key->seed));
}

std::string FormatPublicKeyFile(const PublicKey& key) {
    char id[2 * kKeyIdSize + 1];
    FormatKeyId(KeyIdOf(key), id);
    // The leading # makes ParseKeyFile skip this line, so the id is there for people and is not
    // compared with the key on reading.
    return std::string("# Public key for checking update packages, key id ") + id + "\n" +
           "ed25519-public " + Hex(key.bytes, sizeof(key.bytes)) + "\n";
}

std::string FormatSecretKeyFile(const SecretKey& key) {
    char id[2 * kKeyIdSize + 1];
    // The id comes from the derived public key, so both files of a pair show the same one.
    FormatKeyId(KeyIdOf(PublicKeyOf(key)), id);
    return std::string("# SECRET key for signing update packages, key id ") + id +
           ". Keep it to yourself.\n" + "ed25519-secret " + Hex(key.seed, sizeof(key.seed)) + "\n";
}

bool MakeKeyPair(PublicKey* pub, SecretKey* secret) {
    if (!InitCrypto()) return false;
    // The random seed is all that is kept as the secret; the public key is derived from it and can
    // be made again from the seed.
    randombytes_buf(secret->seed, sizeof(secret->seed));
    return PublicKeyOf(*secret, pub);
}

bool PublicKeyOf(const SecretKey& secret, PublicKey* pub) {
    if (!InitCrypto()) return false;
    // libsodium's expanded secret key contains the seed, so it is wiped before returning, on
    // failure too.
    unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
    const bool ok = crypto_sign_ed25519_seed_keypair(pub->bytes, sk, secret.seed) == 0;
    sodium_memzero(sk, sizeof(sk));
    return ok;
}

PublicKey PublicKeyOf(const SecretKey& secret) {
    PublicKey pub;
    // This form has no way to report a failure, so it returns an all-zero key instead.
    if (!PublicKeyOf(secret, &pub)) std::memset(pub.bytes, 0, sizeof(pub.bytes));
    return pub;
}

bool SignatureMatches(const PublicKey& key, const uint8_t* bytes, size_t length,
                      const uint8_t signature[kSignatureSize]) {
    return InitCrypto() &&
           crypto_sign_ed25519_verify_detached(signature, bytes, length, key.bytes) == 0;
}

SecretKeySigner::SecretKeySigner(const SecretKey& secret) : secret_(secret) {
    // ok_ records whether the public key could be derived; Sign refuses when it is false.
    ok_ = PublicKeyOf(secret_, &public_);
    if (!ok_) std::memset(public_.bytes, 0, sizeof(public_.bytes));
}

SecretKeySigner::~SecretKeySigner() {
    // A plain memset just before the object dies could be optimised away; sodium_memzero is not.
    sodium_memzero(secret_.seed, sizeof(secret_.seed));
}

bool SecretKeySigner::Sign(const uint8_t* bytes, size_t length, uint8_t out[kSignatureSize]) {
    // The signing key is expanded from the seed for each call and wiped afterwards, so the object
    // itself holds just the seed between calls.
    unsigned char pk[crypto_sign_ed25519_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
    const bool ok = ok_ && crypto_sign_ed25519_seed_keypair(pk, sk, secret_.seed) == 0 &&
                    crypto_sign_ed25519_detached(out, nullptr, bytes, length, sk) == 0;
    sodium_memzero(sk, sizeof(sk));
    return ok;
}

}  // namespace pkgsig
