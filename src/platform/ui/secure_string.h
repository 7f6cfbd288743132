// Wiping std::string buffers that held a PIN. The dialog interface hands PINs over in
// std::string, so every string that ever held one is cleansed over its whole capacity.
#pragma once

#include <string>

#include <openssl/crypto.h>

namespace qx {

inline void WipeString(std::string& s) {
    if (s.capacity() != 0) OPENSSL_cleanse(s.data(), s.capacity());
    s.clear();
}

// Wipes the string when the scope ends, whichever way it ends.
class StringWiper {
public:
    explicit StringWiper(std::string& s) : s_(s) {}
    StringWiper(const StringWiper&) = delete;
    StringWiper& operator=(const StringWiper&) = delete;
    ~StringWiper() { WipeString(s_); }

private:
    std::string& s_;
};

// A string that can take a PIN of up to `n` bytes without reallocating: growing a string
// would leave the old, unwiped buffer behind on the heap.
inline std::string PinString(size_t n = 64) {
    std::string s;
    s.reserve(n);
    return s;
}

}  // namespace qx
