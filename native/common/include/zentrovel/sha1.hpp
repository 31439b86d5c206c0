// SHA-1 over byte buffers (OpenSSL's libcrypto does the rounds). Used where a
// format fixes the hash, as name-based UUIDs of version 5 do.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace zn {

class Sha1 {
public:
    Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    // Safe without the GIL.
    void update(const void* data, size_t size);
    // The 20 digest bytes; the object is finished afterwards.
    std::array<unsigned char, 20> digest();
    // 40 lowercase hexadecimal characters; the object is finished afterwards.
    std::string hexdigest();

    // Room for the library's context, kept inside the object (no allocation).
    struct alignas(8) State {
        unsigned char bytes[128];
    };

private:
    State state_;
};

// The RFC 4122 version-5 UUID of `name` under the 16 namespace bytes, in its
// canonical 36-character text form (8-4-4-4-12 lowercase hexadecimal digits).
std::string uuid5_text(const unsigned char (&namespace_bytes)[16], const void* name, size_t size);

}  // namespace zn
