#include <exception>

#include <qxtoken/token.h>

#include "card.h"
#include "card_status.h"
#include "image_file.h"

namespace qx::token {

VirtualToken::VirtualToken(std::unique_ptr<ImageFile> file, std::unique_ptr<Card> card)
    : file_(std::move(file)), card_(std::move(card)) {
    committed_count_ = card_->eeprom().apdu_count;
}

VirtualToken::~VirtualToken() { Flush(); }

uint16_t VirtualToken::Open(const std::filesystem::path& image, std::unique_ptr<VirtualToken>* token) {
    try {
        std::unique_ptr<ImageFile> file;
        Eeprom eeprom;
        if (uint16_t st = ImageFile::Open(image, &file, &eeprom); st != kSwSuccess) return st;
        auto card = std::make_unique<Card>(std::move(eeprom));
        token->reset(new VirtualToken(std::move(file), std::move(card)));
        return kSwSuccess;
    } catch (...) {
        return kRdImageCorrupt;
    }
}

ByteView VirtualToken::Reset() { return card_->Reset(); }

uint64_t VirtualToken::apdu_count() const { return card_->eeprom().apdu_count; }

std::string VirtualToken::last_failure() const { return file_->failure(); }

// Encoding can fail too (no memory): that is a failed commit like any other. Nothing on
// this path uses libcrypto, so a commit from a static destructor at exit (a port left
// open) still works after libcrypto's own exit handler has run.
uint16_t VirtualToken::Commit() {
    uint16_t st = kTokenIoError;
    try {
        st = file_->Commit(card_->eeprom());
    } catch (...) {
        return kTokenIoError;
    }
    if (st == kSwSuccess) {
        ++commits_;
        committed_count_ = card_->eeprom().apdu_count;
    }
    return st;
}

CardResponse VirtualToken::Transmit(ByteView apdu) {
    if (mute_) return {{}, kSwMemoryFailure};
    try {
        CardResponse response = card_->Process(apdu);
        if (!card_->TakeChanged() || Commit() == kSwSuccess) return response;
    } catch (...) {
        // Out of memory while answering: treat like a failed commit.
    }
    // The answer must not claim what the image does not hold: go back to the image on
    // disk, as a real card would after a tear, and report a memory failure.
    // If even the image on disk cannot be read, the card's state is unknown: it stays mute
    // rather than let a later commit store what was never acknowledged.
    mute_ = true;
    try {
        Eeprom on_disk;
        if (file_->Reload(&on_disk) == kSwSuccess) {
            card_->Replace(std::move(on_disk));
            committed_count_ = card_->eeprom().apdu_count;
            mute_ = false;
        }
    } catch (...) {
    }
    return {{}, kSwMemoryFailure};
}

uint16_t VirtualToken::Flush() {
    if (mute_) return kTokenIoError;
    if (card_->eeprom().apdu_count == committed_count_) return kSwSuccess;
    return Commit();
}

}  // namespace qx::token
