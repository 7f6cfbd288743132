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
    } catch (const std::exception&) {
        return kRdImageCorrupt;
    }
}

ByteView VirtualToken::Reset() { return card_->Reset(); }

uint64_t VirtualToken::apdu_count() const { return card_->eeprom().apdu_count; }

uint16_t VirtualToken::Commit() {
    const uint16_t st = file_->Commit(card_->eeprom());
    if (st == kSwSuccess) {
        ++commits_;
        committed_count_ = card_->eeprom().apdu_count;
    }
    return st;
}

CardResponse VirtualToken::Transmit(ByteView apdu) {
    try {
        CardResponse response = card_->Process(apdu);
        if (!card_->TakeChanged() || Commit() == kSwSuccess) return response;
    } catch (const std::exception&) {
        // Out of memory while answering or encoding: treat like a failed commit.
    }
    // The answer must not claim what the image does not hold: go back to the image on
    // disk, as a real card would after a tear, and report a memory failure.
    Eeprom on_disk;
    if (file_->Reload(&on_disk) == kSwSuccess) card_->Replace(std::move(on_disk));
    return {{}, kSwMemoryFailure};
}

uint16_t VirtualToken::Flush() {
    if (card_->eeprom().apdu_count == committed_count_) return kSwSuccess;
    try {
        return Commit();
    } catch (const std::exception&) {
        return kTokenIoError;
    }
}

}  // namespace qx::token
