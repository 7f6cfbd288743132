// Token image decoding. The input is tried as a whole image file (either format) and as a
// bare state body. Whatever decodes must be something the card could have written: it
// encodes again to a body that decodes to the same bytes, so an image that opens can
// always be committed again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "image_codec.h"

namespace {

void CheckRoundTrip(const qx::token::Eeprom& eeprom) {
    const qx::SecureBytes body = qx::token::EncodeBody(eeprom);
    const std::optional<qx::token::Eeprom> again = qx::token::DecodeBody(body);
    if (!again) std::abort();
    const qx::SecureBytes body_again = qx::token::EncodeBody(*again);
    const qx::ByteView a = body, b = body_again;
    if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qx::ByteView input(data, size);
    if (std::optional<qx::token::DecodedImage> image = qx::token::DecodeImageFile(input)) CheckRoundTrip(image->eeprom);
    if (std::optional<qx::token::Eeprom> body = qx::token::DecodeBody(input)) {
        // A body the card wrote is its own encoding: decoding is exact, nothing is lost.
        const qx::SecureBytes again = qx::token::EncodeBody(*body);
        const qx::ByteView a = again;
        if (!std::equal(a.begin(), a.end(), input.begin(), input.end())) std::abort();
        CheckRoundTrip(*body);
    }
    return 0;
}
