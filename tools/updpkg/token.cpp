// Keys in PKCS#11 tokens. p11-kit parses the URI (RFC 7512) and loads the module: the one the
// URI (module-path, module-name) or --pkcs11-module names, else every module registered with
// the system's p11-kit. Finding the key, logging in and signing are plain PKCS#11 calls. The
// secret key never leaves the token; the PIN comes from a file the URI names (pin-source),
// an environment variable --pin-env names, or a prompt on the terminal, never from the
// command line, and is never shown.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "package/signature.h"
#include "tools/updpkg/updpkg.h"

#ifdef UPDATER_HAVE_P11KIT

#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

namespace updpkg {
namespace {

// Presents one Ed25519 key in a token as a Signer. The TokenSigner constructor does the
// preparation in a fixed order: parse the URI, load candidate modules, settle on exactly one
// token, open a session, log in if signing requires it, find the key objects and read the public
// key. A failing step throws, and Held gives back whatever had been acquired by then. Make then
// signs through the open session and checks the result against the public key. Without p11-kit, a
// stub OpenToken that throws takes the place of all this.
std::string RvText(CK_RV rv) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(rv));
    return std::string(p11_kit_strerror(rv)) + ", " + code;
}

// A PIN held only as long as it is needed, and wiped.
struct Pin {
    std::string value;
    // Runs on every way out of the scope, exceptions included. Taking &value[0] is valid for an
    // empty string too, where nothing is wiped.
    ~Pin() { explicit_bzero(&value[0], value.size()); }
};

// Removes one line end at most: "1234\r\n" and "1234\n" both become "1234", while spaces and
// further blank lines stay part of the PIN.
void DropLineEnd(std::string* s) {
    if (!s->empty() && s->back() == '\n') s->pop_back();
    if (!s->empty() && s->back() == '\r') s->pop_back();
}

// The file of a pin-source: "file:PATH", "file://PATH" or a plain path.
void ReadPinFile(const std::string& source, Pin* pin) {
    std::string path = source;
    if (path.compare(0, 7, "file://") == 0)
        path.erase(0, 7);
    else if (path.compare(0, 5, "file:") == 0)
        path.erase(0, 5);
    // A colon that is still there points to another URI scheme, and a leading '|' is the form that
    // names a command to run; neither is supported. A path that itself contains a colon is refused
    // as well.
    if (path.empty() || path.find(':') != std::string::npos || path[0] == '|')
        throw UsageError("the URI's pin-source must name a file (pin-source=file:PATH)");
    // The size is checked before reading, so a wrongly named large file is not loaded into memory.
    const int64_t size = SizeOnDisk(path);
    if (size > 256) throw InputError("the pin-source " + path + " is not a PIN file (too large)");
    std::vector<uint8_t> bytes = ReadWhole(path);
    pin->value.assign(bytes.begin(), bytes.end());
    // The vector does not wipe itself as Pin does, so this copy is cleared by hand before its
    // memory is freed.
    explicit_bzero(bytes.data(), bytes.size());
    DropLineEnd(&pin->value);
}

// Asks on the terminal, the echo off.
bool PromptPin(const std::string& label, Pin* pin) {
    // Returning false means that there is nobody to ask; Login turns that into an error which
    // lists the other ways to give the PIN.
    if (!::isatty(STDIN_FILENO)) return false;
    // Opening the terminal directly keeps the prompt out of standard output, which may be
    // redirected.
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    const std::string ask = "PIN of token '" + label + "': ";
    bool ok = ::write(fd, ask.data(), ask.size()) == ssize_t(ask.size());
    struct termios old;
    const bool terminal = ::tcgetattr(fd, &old) == 0;
    // The old settings are restored only if they could be read; otherwise old would be
    // uninitialised.
    if (terminal) {
        struct termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    pin->value.reserve(256);  // no copies of a part of it left behind by a reallocation
    char c;
    // Reading single bytes straight from the descriptor keeps the PIN out of any stdio buffer. The
    // limit of 256 matches the reserve above, so the string never has to grow.
    while (ok && pin->value.size() < 256) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n != 1 || c == '\n') break;
        pin->value += c;
    }
    // TCSAFLUSH also throws away input not yet read, so the rest of an overlong line does not end
    // up in the shell.
    if (terminal) ::tcsetattr(fd, TCSAFLUSH, &old);
    // The user's own Enter was not echoed, so the cursor is moved to a new line here.
    ok = ::write(fd, "\n", 1) == 1 && ok;
    ::close(fd);
    DropLineEnd(&pin->value);
    return ok;
}

// What a token's use holds, given back in any case (also when opening fails half-way).
struct Held {
    // The fields are filled one by one as things are acquired, and the initial values mean "not
    // held", so the destructor can run at any stage.
    P11KitUri* uri = nullptr;
    CK_FUNCTION_LIST** modules = nullptr;  // the registered modules, when loaded
    CK_FUNCTION_LIST* module = nullptr;    // the token's, or the one loaded by its path
    // Tells who has to release module: if true, this object loaded it alone; if false, it belongs
    // to the modules list and must not be released by itself.
    bool loadedByPath = false;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    bool loggedIn = false;

    // The order matters: logging out needs the session, closing the session needs a module that is
    // still initialised, and a module has to be finalised before it is released.
    ~Held() {
        if (loggedIn) module->C_Logout(session);
        if (session != CK_INVALID_HANDLE) module->C_CloseSession(session);
        if (modules != nullptr) p11_kit_modules_finalize_and_release(modules);
        if (loadedByPath) {
            p11_kit_module_finalize(module);
            p11_kit_module_release(module);
        }
        if (uri != nullptr) p11_kit_uri_free(uri);
    }
};

// The object is usable as soon as it is constructed, and it keeps the session open, and the login
// if there was one, for its whole life.
class TokenSigner : public Signer {
public:
    TokenSigner(const SignOptions& o, bool forSigning) : text_(o.key) {
        // The URI goes into h_ at once. When a constructor throws, the class's own destructor does
        // not run, but those of the finished members do, so h_ still frees it.
        uri_ = h_.uri = p11_kit_uri_new();
        if (uri_ == nullptr) throw InputError("no memory for the PKCS#11 URI");
        const int rc = p11_kit_uri_parse(o.key.c_str(), P11_KIT_URI_FOR_ANY, uri_);
        if (rc != P11_KIT_URI_OK)
            throw UsageError("bad PKCS#11 URI: " + std::string(p11_kit_uri_message(rc)));
        // A part of the URI that is not understood would otherwise match any key.
        if (p11_kit_uri_any_unrecognized(uri_))
            throw UsageError("the PKCS#11 URI has an attribute updpkg does not know");
        // The PIN is refused even though it could be used, before any module is loaded.
        if (p11_kit_uri_get_pin_value(uri_) != nullptr)
            throw UsageError(
                "the PKCS#11 URI holds the PIN (pin-value): a command line is seen by every "
                "user of the machine and kept in the shell's history; give "
                "pin-source=file:PATH, --pin-env NAME or type it when asked");
        const char* pinSource = p11_kit_uri_get_pin_source(uri_);
        if (pinSource != nullptr && !o.pinEnv.empty())
            throw UsageError("the PIN is named twice: pin-source in the URI and --pin-env");
        LoadModules(o.module);
        FindToken();
        const std::string label = Label();

        // Without CKF_RW_SESSION the session is read-only, which is enough to find keys and sign.
        // PKCS#11 requires CKF_SERIAL_SESSION in every call.
        CK_RV rv = module_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &h_.session);
        session_ = h_.session;
        if (rv != CKR_OK)
            throw InputError("cannot open a session on token '" + label + "': " + RvText(rv));
        // The login has to come before the search, because a token normally hides private objects
        // until the user has logged in. Reading only a public key skips it, so no PIN is asked
        // for.
        if (forSigning && (tokenFlags_ & CKF_LOGIN_REQUIRED)) Login(label, pinSource, o.pinEnv);
        if (forSigning) {
            privateKey_ = FindKey(CKO_PRIVATE_KEY, "private key");
            // The public key is looked up from the private key found, not from the URI, so that
            // the two belong together even if the URI's attributes would fit several public keys.
            publicKey_ = FindPublicBeside(privateKey_);
        } else {
            publicKey_ = FindKey(CKO_PUBLIC_KEY, "public key");
        }
        // Fills key_, which Key() returns and Make checks against; a key of another type stops the
        // construction here.
        ReadPublicKey();
    }

    const pkgsig::PublicKey& Key() const override { return key_; }

protected:
    bool Make(const uint8_t* bytes, size_t length, uint8_t out[pkgsig::kSignatureSize]) override {
        // CKM_EDDSA without a parameter is plain Ed25519 over the whole message, with no hashing
        // beforehand.
        CK_MECHANISM mechanism = {CKM_EDDSA, nullptr, 0};
        CK_RV rv = module_->C_SignInit(session_, &mechanism, privateKey_);
        // Goes in as the size of out and comes back as the number of bytes written, which is why
        // it is compared again below.
        CK_ULONG outLength = pkgsig::kSignatureSize;
        if (rv == CKR_OK)
            rv = module_->C_Sign(session_, const_cast<CK_BYTE_PTR>(bytes), length, out, &outLength);
        if (rv != CKR_OK) {
            error_ = "the token cannot sign with the key: " + RvText(rv);
            return false;
        }
        // A wrong public key object beside the private key would make packages no updater
        // with that key accepts.
        if (outLength != pkgsig::kSignatureSize ||
            !pkgsig::SignatureMatches(key_, bytes, length, out)) {
            error_ =
                "the token's signature does not match the public key beside its private "
                "key";
            return false;
        }
        return true;
    }

private:
    // Fills candidates_ in one of three ways: a module by its path, from the option or the URI;
    // one registered module by its name; or all registered modules. Only the first sets
    // loadedByPath, so that Held releases the module itself.
    void LoadModules(const std::string& option) {
        const char* path = p11_kit_uri_get_module_path(uri_);
        const char* name = p11_kit_uri_get_module_name(uri_);
        if (!option.empty() && (path != nullptr || name != nullptr))
            throw UsageError("the PKCS#11 module is named twice: in the URI and --pkcs11-module");
        const std::string file = !option.empty() ? option : path != nullptr ? path : "";
        if (!file.empty()) {
            CK_FUNCTION_LIST* m = p11_kit_module_load(file.c_str(), 0);
            if (m == nullptr) throw InputError("cannot load the PKCS#11 module " + file);
            const CK_RV rv = p11_kit_module_initialize(m);
            if (rv != CKR_OK) {
                // h_ does not know about the module yet, so it has to be released here by hand.
                p11_kit_module_release(m);
                throw InputError("the PKCS#11 module " + file + " cannot start: " + RvText(rv));
            }
            h_.module = m;
            h_.loadedByPath = true;
            candidates_.push_back(m);
            return;
        }
        h_.modules = p11_kit_modules_load_and_initialize(0);
        // The list is stored in h_ first, so the errors that follow still release all registered
        // modules.
        if (h_.modules == nullptr) throw InputError("p11-kit cannot load the registered modules");
        if (name != nullptr) {
            CK_FUNCTION_LIST* m = p11_kit_module_for_name(h_.modules, name);
            if (m == nullptr)
                throw InputError("no PKCS#11 module named '" + std::string(name) +
                                 "' is registered with p11-kit");
            candidates_.push_back(m);
            return;
        }
        // p11-kit ends the list with a null pointer.
        for (CK_FUNCTION_LIST** m = h_.modules; *m != nullptr; ++m) candidates_.push_back(*m);
    }

    // The one token the URI names, over the candidate modules.
    void FindToken() {
        // Goes through every candidate without stopping at the first match, because a second match
        // is an error: otherwise the order of modules or slots would decide which key signs.
        int found = 0;
        for (CK_FUNCTION_LIST* m : candidates_) {
            CK_INFO info;
            // A module that does not answer, or does not fit the URI, is passed over; one broken
            // registered module does not prevent use of another.
            if (m->C_GetInfo(&info) != CKR_OK || !p11_kit_uri_match_module_info(uri_, &info))
                continue;
            CK_ULONG count = 0;
            // The first call asks only for the number of slots that hold a token (CK_TRUE), the
            // second fetches them.
            if (m->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) continue;
            std::vector<CK_SLOT_ID> slots(count);
            if (m->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) continue;
            // A token may have been removed between the two calls, so the list is cut to the
            // number actually returned.
            slots.resize(count);
            for (CK_SLOT_ID slot : slots) {
                CK_SLOT_INFO slotInfo;
                CK_TOKEN_INFO tokenInfo;
                if (m->C_GetSlotInfo(slot, &slotInfo) != CKR_OK ||
                    !p11_kit_uri_match_slot_info(uri_, &slotInfo) ||
                    m->C_GetTokenInfo(slot, &tokenInfo) != CKR_OK ||
                    !p11_kit_uri_match_token_info(uri_, &tokenInfo))
                    continue;
                // The slot-id attribute, when given, names the slot exactly.
                const CK_SLOT_ID wanted = p11_kit_uri_get_slot_id(uri_);
                // The value -1 means that the URI gives no slot-id, in which case any slot will
                // do.
                if (wanted != CK_SLOT_ID(-1) && wanted != slot) continue;
                ++found;
                // Held gets the same module, since its destructor logs out and closes the session
                // through it.
                module_ = h_.module = m;
                slot_ = slot;
                tokenFlags_ = tokenInfo.flags;
                // The label is a fixed field of 32 bytes padded with blanks and without a
                // terminating zero, so it is copied as bytes.
                std::memcpy(label_, tokenInfo.label, sizeof label_);
            }
        }
        if (found == 0) throw InputError("no token matches " + Shown());
        if (found > 1)
            throw InputError(std::to_string(found) + " tokens match " + Shown() +
                             ": name one (token=LABEL)");
    }

    // p11_kit_space_strdup drops the padding and returns memory from malloc, which has to be freed
    // here. If there is no memory the label is empty, and free accepts the null pointer.
    std::string Label() const {
        char* text = p11_kit_space_strdup(label_, sizeof label_);
        std::string out = text != nullptr ? text : "";
        std::free(text);
        return out;
    }

    // The URI up to its query (where a module path or PIN file may stand).
    std::string Shown() const { return text_.substr(0, text_.find('?')); }

    void Login(const std::string& label, const char* pinSource, const std::string& pinEnv) {
        CK_RV rv;
        if (tokenFlags_ & CKF_PROTECTED_AUTHENTICATION_PATH) {
            // The token has its own PIN pad.
            rv = module_->C_Login(session_, CKU_USER, nullptr, 0);
        } else {
            // The PIN lives only in this block, so it is wiped right after the login attempt and
            // also when one of the errors below is thrown.
            Pin pin;
            if (pinSource != nullptr) {
                ReadPinFile(pinSource, &pin);
            } else if (!pinEnv.empty()) {
                const char* value = std::getenv(pinEnv.c_str());
                if (value == nullptr)
                    throw InputError("the PIN's environment variable " + pinEnv +
                                     " (--pin-env) is not set");
                pin.value = value;
            } else if (!PromptPin(label, &pin)) {
                throw InputError("token '" + label +
                                 "' needs its PIN: give pin-source=file:PATH in the URI or "
                                 "--pin-env NAME, or run updpkg on a terminal to type it");
            }
            rv = module_->C_Login(session_, CKU_USER,
                                  reinterpret_cast<CK_UTF8CHAR_PTR>(&pin.value[0]),
                                  pin.value.size());
        }
        // Login state is shared by all sessions a program has with a token. Someone else logged
        // in, so loggedIn stays false and Held does not log them out.
        if (rv == CKR_USER_ALREADY_LOGGED_IN) return;
        if (rv != CKR_OK)
            throw InputError("token '" + label + "' refused the login: " + RvText(rv));
        h_.loggedIn = true;
    }

    // Takes the attributes by value because the call needs a pointer that is not const. The values
    // they point to must stay alive until the search has started.
    std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> attributes) {
        CK_RV rv = module_->C_FindObjectsInit(session_, attributes.data(), attributes.size());
        if (rv != CKR_OK) throw InputError("the token cannot look for keys: " + RvText(rv));
        std::vector<CK_OBJECT_HANDLE> out;
        CK_OBJECT_HANDLE handles[16];
        CK_ULONG got = 0;
        // Handles come in batches of up to 16 until an empty one: 20 matches arrive as 16, 4 and
        // 0.
        while ((rv = module_->C_FindObjects(session_, handles, 16, &got)) == CKR_OK && got > 0)
            out.insert(out.end(), handles, handles + got);
        // A session can run only one search at a time, so it is ended before rv is examined;
        // otherwise the next Find would fail.
        module_->C_FindObjectsFinal(session_);
        if (rv != CKR_OK) throw InputError("the token cannot look for keys: " + RvText(rv));
        return out;
    }

    // The one key of that class the URI's object attributes name.
    CK_OBJECT_HANDLE FindKey(CK_OBJECT_CLASS keyClass, const char* what) {
        CK_ULONG count = 0;
        CK_ATTRIBUTE* given = p11_kit_uri_get_attributes(uri_, &count);
        std::vector<CK_ATTRIBUTE> attributes;
        for (CK_ULONG i = 0; i < count; ++i) {
            // The URI's own type attribute is replaced by the class asked for, so a URI with
            // type=private also serves to read the public key.
            if (given[i].type != CKA_CLASS) attributes.push_back(given[i]);
        }
        attributes.push_back({CKA_CLASS, &keyClass, sizeof keyClass});
        const std::vector<CK_OBJECT_HANDLE> keys = Find(attributes);
        if (keys.empty())
            throw InputError(std::string("no ") + what + " in token '" + Label() + "' matches " +
                             Shown());
        // Several matches are refused instead of taking the first, because the token's order of
        // objects is no basis for choosing a signing key.
        if (keys.size() > 1)
            throw InputError(std::to_string(keys.size()) + " " + what + "s in token '" + Label() +
                             "' match " + Shown() + ": name one (object=LABEL or id=ID)");
        return keys[0];
    }

    // The public key object of a private key: the one with its id, or with its label.
    CK_OBJECT_HANDLE FindPublicBeside(CK_OBJECT_HANDLE privateKey) {
        CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
        // The id is tried first and the label only if the id is missing or does not lead to
        // exactly one public key.
        for (CK_ATTRIBUTE_TYPE by : {CKA_ID, CKA_LABEL}) {
            std::vector<uint8_t> value = Attribute(privateKey, by);
            // A missing or empty attribute identifies nothing, and searching with it could match
            // unrelated keys.
            if (value.empty()) continue;
            const std::vector<CK_OBJECT_HANDLE> keys =
                Find({{CKA_CLASS, &keyClass, sizeof keyClass}, {by, value.data(), value.size()}});
            if (keys.size() == 1) return keys[0];
        }
        throw InputError("token '" + Label() + "' holds no public key beside the private key " +
                         Shown() + " (its key id comes from the public key)");
    }

    std::vector<uint8_t> Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        // With a null pointer the first call returns only the length; the second fills a buffer of
        // that size. An attribute that is missing, withheld or unreadable comes back as an empty
        // vector, so callers need no separate error path.
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (module_->C_GetAttributeValue(session_, object, &a, 1) != CKR_OK ||
            a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        std::vector<uint8_t> value(a.ulValueLen);
        a.pValue = value.data();
        if (module_->C_GetAttributeValue(session_, object, &a, 1) != CKR_OK) return {};
        value.resize(a.ulValueLen);
        return value;
    }

    // An Ed25519 public key: key type EC_EDWARDS, the curve edwards25519 (by name or by its
    // OID 1.3.101.112), and the point as 32 bytes, bare or as a DER octet string.
    void ReadPublicKey() {
        const std::vector<uint8_t> type = Attribute(publicKey_, CKA_KEY_TYPE);
        // If the attribute is missing or has an unexpected size, this stays 0, which is not
        // CKK_EC_EDWARDS, and the key is refused below.
        CK_KEY_TYPE keyType = 0;
        if (type.size() == sizeof keyType) std::memcpy(&keyType, type.data(), sizeof keyType);
        const std::vector<uint8_t> params = Attribute(publicKey_, CKA_EC_PARAMS);
        static const uint8_t kByName[] = {0x13, 0x0c, 'e', 'd', 'w', 'a', 'r',
                                          'd',  's',  '2', '5', '5', '1', '9'};
        static const uint8_t kByOid[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
        // The parameters are compared whole, the length first, so a longer value that merely
        // starts the same does not match.
        auto is = [&params](const uint8_t* want, size_t length) {
            return params.size() == length && std::memcmp(params.data(), want, length) == 0;
        };
        std::vector<uint8_t> point = Attribute(publicKey_, CKA_EC_POINT);
        // 34 bytes are the two bytes of tag and length plus a point of 32; dropping those two
        // leaves 32. A bare point has 32 bytes and passes unchanged.
        if (point.size() == 34 && point[0] == 0x04 && point[1] == 32)
            point.erase(point.begin(), point.begin() + 2);
        if (keyType != CKK_EC_EDWARDS ||
            !(is(kByName, sizeof kByName) || is(kByOid, sizeof kByOid)) ||
            point.size() != pkgsig::kPublicKeySize)
            throw InputError("the key " + Shown() + " in token '" + Label() +
                             "' is not an Ed25519 key");
        // The size check above guarantees that point holds as many bytes as key_ takes.
        std::memcpy(key_.bytes, point.data(), sizeof key_.bytes);
    }

    Held h_;  // first: given back last, after everything that uses it
    std::string text_;
    // A plain copy of the pointer in h_, which owns the URI; it must not be freed through this
    // one.
    P11KitUri* uri_ = nullptr;
    CK_FUNCTION_LIST* module_ = nullptr;  // the token's
    // Borrowed pointers: h_ releases the modules.
    std::vector<CK_FUNCTION_LIST*> candidates_;
    CK_SLOT_ID slot_ = 0;
    CK_FLAGS tokenFlags_ = 0;
    unsigned char label_[32] = {};
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    // Stays invalid when the token was opened only for its public key, so such an object serves
    // Key() but cannot sign.
    CK_OBJECT_HANDLE privateKey_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE publicKey_ = CK_INVALID_HANDLE;
    pkgsig::PublicKey key_ = {};
};

}  // namespace

// Throws if any step of opening fails, so a returned signer already has its public key read and
// checked.
std::unique_ptr<Signer> OpenToken(const SignOptions& options, bool forSigning) {
    return std::make_unique<TokenSigner>(options, forSigning);
}

}  // namespace updpkg

#else

namespace updpkg {

// Same signature as the real function, so callers need no conditional code. Pubkey and OpenSigner
// come here only for pkcs11: URIs, so key files keep working in such a build.
std::unique_ptr<Signer> OpenToken(const SignOptions&, bool) {
    throw InputError("this updpkg was built without PKCS#11 support (p11-kit, libp11-kit-dev)");
}

}  // namespace updpkg

#endif
