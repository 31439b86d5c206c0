// SHA-256 over byte buffers (OpenSSL's libcrypto does the rounds).
#pragma once

#include <cstddef>
#include <string>

namespace zn {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Safe without the GIL.
    void update(const void* data, size_t size);
    // 64 lowercase hexadecimal characters; the object is finished afterwards.
    std::string hexdigest();

private:
    void* ctx_;
};

std::string sha256_hex(const void* data, size_t size);

}  // namespace zn
