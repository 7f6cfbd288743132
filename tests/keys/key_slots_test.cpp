// The key slot table: which slot a key type or a recorded key state names, and the key
// size that comes with it. The files of every set are the same two ids, so the size must
// follow the slot, never the file id.
#include <gtest/gtest.h>

#include <cstring>

#include "keys/key_slots.h"

namespace qx::keys {
namespace {

RSA_KEY_PROPERTY Property(int16_t exchange_state, int16_t sign_state) {
    RSA_KEY_PROPERTY p;
    std::memset(&p, 0, sizeof p);
    p.exchangeKeyState = exchange_state;
    p.signKeyState = sign_state;
    return p;
}

TEST(KeySlots, TypesNameTheirSlot) {
    struct Row { int16_t type; KeyKind kind; uint32_t bits; int16_t size_code, pub, pri, state_pos; char digit; };
    const Row rows[] = {
        {0, KeyKind::kExchange, 1024, 0, 1, 2, 11, '1'},
        {1, KeyKind::kExchange, 512, 1, 5, 6, 11, '2'},
        {2, KeyKind::kSignature, 1024, 0, 3, 4, 12, '1'},
        {3, KeyKind::kSignature, 512, 1, 7, 8, 12, '2'},
    };
    for (const Row& r : rows) {
        const KeySlot* slot = SlotOfType(r.type);
        ASSERT_NE(slot, nullptr) << r.type;
        EXPECT_EQ(slot->kind, r.kind);
        EXPECT_EQ(slot->bits, r.bits);
        EXPECT_EQ(slot->size_code, r.size_code);
        EXPECT_EQ(slot->ModulusLength(), r.bits / 8);
        EXPECT_EQ(slot->ComponentLength(), r.bits / 16);
        EXPECT_EQ(slot->public_created_position, r.pub);
        EXPECT_EQ(slot->private_created_position, r.pri);
        EXPECT_EQ(slot->key_state_position, r.state_pos);
        EXPECT_EQ(slot->key_state_digit, r.digit);
        EXPECT_EQ(SlotOfState(r.kind, slot->KeyState()), slot);
        EXPECT_EQ(SlotOfBits(r.kind, r.bits), slot);
    }
    for (int16_t t : {-1, 4, 5, 7}) EXPECT_EQ(SlotOfType(t), nullptr) << t;
}

// A 512-bit key lives in the same files as a 1024-bit one: its length comes from the
// recorded state.
TEST(KeySlots, ModulusLengthFollowsTheRecordedKeyNotTheFileId) {
    ASSERT_EQ(SlotOfType(1)->public_file, SlotOfType(0)->public_file);
    EXPECT_EQ(SelectedModulusLength(Property(2, 1), KeyKind::kExchange), 64u);
    EXPECT_EQ(SelectedModulusLength(Property(2, 1), KeyKind::kSignature), 128u);
    EXPECT_EQ(SelectedModulusLength(Property(1, 2), KeyKind::kExchange), 128u);
    EXPECT_EQ(SelectedModulusLength(Property(1, 2), KeyKind::kSignature), 64u);
    EXPECT_EQ(SelectedSlot(Property(2, 0), KeyKind::kExchange), SlotOfType(1));
    EXPECT_EQ(SelectedSlot(Property(0, 2), KeyKind::kSignature), SlotOfType(3));
    // No key, or a state the program never writes: no slot, length 0.
    for (int16_t state : {0, 3, -1}) {
        EXPECT_EQ(SelectedSlot(Property(state, state), KeyKind::kExchange), nullptr);
        EXPECT_EQ(SelectedModulusLength(Property(state, state), KeyKind::kSignature), 0u);
    }
    EXPECT_EQ(SlotOfBits(KeyKind::kExchange, 2048), nullptr);
}

TEST(KeySlots, CreatedFlagsByPosition) {
    RSA_KEY_PROPERTY p = Property(0, 0);
    p.keyFileCreated[4] = 1;  // position 5: public key file of key type 1
    EXPECT_TRUE(CreatedFlag(p, SlotOfType(1)->public_created_position));
    EXPECT_FALSE(CreatedFlag(p, SlotOfType(1)->private_created_position));
    EXPECT_FALSE(CreatedFlag(p, 0));
    EXPECT_FALSE(CreatedFlag(p, 9));
}

}  // namespace
}  // namespace qx::keys
