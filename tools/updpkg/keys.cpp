// Key files and signing for the verbs of updpkg.
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "package/signature.h"
#include "tools/updpkg/updpkg.h"

namespace updpkg {

namespace {

// Turns the key files and --medium arguments of the command line into checked values, and signs a
// package with them. ReadPublicKey and ReadSecretKey both read through ReadKeyFile, whose size
// limit comes before the read so that a large file named by mistake is not loaded. Medium files
// pass through two steps: ParseMediumArgs settles names and paths without opening anything, and
// ReadMediumFiles, called from SignBytes, reads their contents. Wrong arguments throw UsageError,
// unfit files InputError.
std::string ReadKeyFile(const std::string& path) {
    const int64_t size = SizeOnDisk(path);
    // A key file is a few lines; anything large is not one.
    if (size > 4096) throw InputError(path + " is not a key file (too large)");
    const std::vector<uint8_t> bytes = ReadWhole(path);
    return std::string(bytes.begin(), bytes.end());
}

// The DER of an Ed25519 SubjectPublicKeyInfo (RFC 8410) up to the key: a SEQUENCE of the
// algorithm (OID 1.3.101.112, no parameters) and a BIT STRING of the 32 key bytes.
const uint8_t kEd25519SpkiHead[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                    0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// The same algorithm in any SubjectPublicKeyInfo: tells an Ed25519 key apart from another kind.
const uint8_t kEd25519Oid[] = {0x06, 0x03, 0x2b, 0x65, 0x70};

bool HasBytes(const std::string& text, const uint8_t* bytes, size_t n) {
    return text.find(std::string(reinterpret_cast<const char*>(bytes), n)) != std::string::npos;
}

// The DER between a PEM file's "-----BEGIN LABEL-----" and "-----END LABEL-----"; false when
// the file has no such armour or its base64 is broken.
bool PemBody(const std::string& text, const std::string& label, std::string* der) {
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    const size_t from = text.find(begin);
    if (from == std::string::npos) return false;
    const size_t body = from + begin.size();
    const size_t to = text.find(end, body);
    if (to == std::string::npos) return false;
    const std::string b64 = text.substr(body, to - body);
    std::vector<unsigned char> out(b64.size());
    size_t length = 0;
    if (sodium_init() < 0 ||
        sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), " \t\r\n", &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    der->assign(reinterpret_cast<const char*>(out.data()), length);
    return true;
}

// An Ed25519 public key as a signing service hands it out: SubjectPublicKeyInfo in DER, or in
// PEM ("PUBLIC KEY"). 1 when it is one, 0 when the file is none of these forms; a file that
// is one of them but not an Ed25519 public key is refused with a line that says what it is.
int ParseSpki(const std::string& path, const std::string& text, pkgsig::PublicKey* key) {
    std::string der;
    if (text.find("-----BEGIN ") != std::string::npos) {
        if (text.find("PRIVATE KEY-----") != std::string::npos) {
            throw InputError(path + " holds a private key: give its public key (openssl pkey -in " +
                             path + " -pubout), and keep the private key where it signs");
        }
        if (!PemBody(text, "PUBLIC KEY", &der))
            throw InputError(path + " is a PEM file but not a readable PUBLIC KEY");
    } else if (!text.empty() && static_cast<uint8_t>(text[0]) == 0x30) {
        der = text;
    } else {
        return 0;
    }
    if (der.size() == sizeof kEd25519SpkiHead + pkgsig::kPublicKeySize &&
        std::memcmp(der.data(), kEd25519SpkiHead, sizeof kEd25519SpkiHead) == 0) {
        std::memcpy(key->bytes, der.data() + sizeof kEd25519SpkiHead, pkgsig::kPublicKeySize);
        return 1;
    }
    if (!HasBytes(der, kEd25519Oid, sizeof kEd25519Oid) && der.size() > 2 && der[0] == 0x30)
        throw InputError(path +
                         " is a public key of another kind: packages are signed with Ed25519");
    if (text.find("-----BEGIN ") != std::string::npos)
        throw InputError(path + " is not an Ed25519 public key (SubjectPublicKeyInfo)");
    return 0;
}

}  // namespace

pkgsig::PublicKey ReadPublicKey(const std::string& path) {
    pkgsig::PublicKey key;
    const std::string text = ReadKeyFile(path);
    if (pkgsig::ParsePublicKeyFile(text, &key) || ParseSpki(path, text, &key) == 1) return key;
    throw InputError(path +
                     " is not a public key file (one line 'ed25519-public HEX', or an Ed25519 "
                     "public key in PEM or DER)");
}

pkgsig::SecretKey ReadSecretKey(const std::string& path) {
    pkgsig::SecretKey key;
    if (!pkgsig::ParseSecretKeyFile(ReadKeyFile(path), &key)) {
        throw InputError(path + " is not a secret key file (one line 'ed25519-secret HEX')");
    }
    return key;
}

std::string KeyIdText(const pkgsig::KeyId& id) {
    // Two characters for each byte of the id, and one for the closing NUL that the conversion to
    // std::string needs.
    char text[2 * pkgsig::kKeyIdSize + 1];
    pkgsig::FormatKeyId(id, text);
    return text;
}

std::vector<MediumArg> ParseMediumArgs(const std::vector<std::string>& args, const char* verb) {
    if (args.size() > size_t(pkgsig::kMaxMediumFiles)) {
        throw UsageError(std::string(verb) + ": more than " +
                         std::to_string(pkgsig::kMaxMediumFiles) + " --medium files");
    }
    std::vector<MediumArg> out;
    for (const std::string& arg : args) {
        MediumArg m;
        // The first "=" divides name from path: "chvolt.txt=/tmp/v=2.txt" gives the path
        // "/tmp/v=2.txt". Without one, "out/chvolt.txt" is named "chvolt.txt". A path that itself
        // holds "=" therefore needs its name written out in front.
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            m.name = arg.substr(0, eq);
            m.path = arg.substr(eq + 1);
        } else {
            m.path = arg;
            const size_t slash = arg.rfind('/');
            m.name = slash == std::string::npos ? arg : arg.substr(slash + 1);
        }
        const char* why = "";
        if (m.path.empty())
            throw UsageError(std::string(verb) + ": --medium " + Quoted(arg) + " names no FILE");
        if (!pkgsig::IsMediumFileName(m.name.data(), m.name.size(), &why)) {
            throw UsageError(std::string(verb) + ": the medium file name " + Quoted(m.name) + " " +
                             why);
        }
        // Names are compared, not paths: two files from different folders still clash when their
        // last parts are equal.
        for (const MediumArg& earlier : out) {
            if (earlier.name == m.name) {
                throw UsageError(std::string(verb) + ": the medium file name " + Quoted(m.name) +
                                 " is given twice");
            }
        }
        out.push_back(m);
    }
    return out;
}

// The entries keep the order of the arguments, and the first file that cannot be used ends the
// whole list.
std::vector<pkgsig::MediumFileEntry> ReadMediumFiles(const std::vector<MediumArg>& files) {
    std::vector<pkgsig::MediumFileEntry> entries;
    for (const MediumArg& m : files) {
        const std::vector<uint8_t> bytes = ReadWhole(m.path);
        pkgsig::MediumFileEntry entry;
        std::string error;
        if (!pkgsig::MakeMediumFileEntry(m.name, bytes.data(), bytes.size(), &entry, &error)) {
            throw InputError(error);
        }
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace updpkg
