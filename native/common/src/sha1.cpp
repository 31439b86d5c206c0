#include "zentrovel/sha1.hpp"

// The digest routines without the provider look-up and context allocation
// of the EVP interface: identifiers are hashed on hot paths, a few dozen bytes
// at a time, where those cost more than the hashing itself.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <stdexcept>

namespace zn {

static_assert(sizeof(SHA_CTX) <= sizeof(Sha1::State), "Sha1 state too small");

Sha1::Sha1() {
    if (SHA1_Init(reinterpret_cast<SHA_CTX*>(&state_)) != 1) throw std::runtime_error("sha1 initialisation failed");
}

void Sha1::update(const void* data, size_t size) {
    if (SHA1_Update(reinterpret_cast<SHA_CTX*>(&state_), data, size) != 1)
        throw std::runtime_error("sha1 update failed");
}

std::array<unsigned char, 20> Sha1::digest() {
    std::array<unsigned char, 20> out{};
    if (SHA1_Final(out.data(), reinterpret_cast<SHA_CTX*>(&state_)) != 1) throw std::runtime_error("sha1 final failed");
    return out;
}

std::string Sha1::hexdigest() {
    static const char digits[] = "0123456789abcdef";
    std::array<unsigned char, 20> md = digest();
    std::string out;
    out.reserve(40);
    for (unsigned char b : md) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

std::string uuid5_text(const unsigned char (&namespace_bytes)[16], const void* name, size_t size) {
    Sha1 h;
    h.update(namespace_bytes, 16);
    h.update(name, size);
    std::array<unsigned char, 20> md = h.digest();
    md[6] = static_cast<unsigned char>((md[6] & 0x0f) | 0x50);  // version 5
    md[8] = static_cast<unsigned char>((md[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 0xf]);
    }
    return out;
}

}  // namespace zn
