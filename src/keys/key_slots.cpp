/*
 * Maps each of the four key types to a fixed slot: its key kind, modulus size, key file ids and
 * digit positions in the key property file. Lookups go by type index, by kind and stored key
 * state, or by kind and bit count, and each returns null when nothing matches.
 */
#include "keys/key_slots.h"

#include <array>

namespace qx::keys {
namespace {

// The index equals the key type, so SlotOfType indexes directly. For example, type 2 is the
// 1024-bit signature slot, with created flags at digits 3 and 4 and its state at digit 12.
constexpr std::array<KeySlot, 4> kSlots = {{
    {0, KeyKind::kExchange, kBits1024, kSizeCode1024, kPublicKeyFileSet0, kPrivateKeyFileSet0, 1, 2, 11, '1', 9},
    {1, KeyKind::kExchange, kBits512, kSizeCode512, kPublicKeyFileSet1, kPrivateKeyFileSet1, 5, 6, 11, '2', 9},
    {2, KeyKind::kSignature, kBits1024, kSizeCode1024, kPublicKeyFileSet2, kPrivateKeyFileSet2, 3, 4, 12, '1', 10},
    {3, KeyKind::kSignature, kBits512, kSizeCode512, kPublicKeyFileSet3, kPrivateKeyFileSet3, 7, 8, 12, '2', 10},
}};

}  // namespace

const KeySlot* SlotOfType(int16_t key_type) {
    if (key_type < 0 || key_type >= static_cast<int16_t>(kSlots.size())) return nullptr;
    return &kSlots[static_cast<size_t>(key_type)];
}

const KeySlot* SlotOfState(KeyKind kind, int16_t key_state) {
    for (const KeySlot& slot : kSlots)
        if (slot.kind == kind && slot.KeyState() == key_state) return &slot;
    return nullptr;
}

const KeySlot* SelectedSlot(const RSA_KEY_PROPERTY& property, KeyKind kind) {
    return SlotOfState(kind, kind == KeyKind::kExchange ? property.exchangeKeyState : property.signKeyState);
}

uint32_t SelectedModulusLength(const RSA_KEY_PROPERTY& property, KeyKind kind) {
    const KeySlot* slot = SelectedSlot(property, kind);
    return slot ? slot->ModulusLength() : 0;
}

const KeySlot* SlotOfBits(KeyKind kind, uint32_t bits) {
    for (const KeySlot& slot : kSlots)
        if (slot.kind == kind && slot.bits == bits) return &slot;
    return nullptr;
}

bool CreatedFlag(const RSA_KEY_PROPERTY& property, int16_t position) {
    // Digits 9 to 12 hold certificate and state values rather than created flags, so those
    // positions read as false.
    if (position < 1 || position > 8) return false;
    return property.keyFileCreated[position - 1] == 1;
}

}  // namespace qx::keys
