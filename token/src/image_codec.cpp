/*
 * Serialises the card's EEPROM into a body and wraps it in one of two image formats, and decodes
 * either format back into an Eeprom, refusing anything malformed. Encoding walks the node tree
 * depth-first with Writer, and decoding walks it in the same order with ByteCursor. Every failed
 * check throws SwError through Require or Must, which DecodeBody and DecodeImageFile turn into
 * nullopt. Decoding reapplies CreationCapacity and StoreParameter, the rules CREATE FILE and 80 D2
 * use, so a loaded tree obeys the card's own constraints. In format 2, each slot is checked on its
 * own, and the valid one with the higher sequence number becomes the card's state.
 */
#include "image_codec.h"

#include <algorithm>
#include <set>
#include <utility>

#include "card_status.h"
#include "file_system.h"
#include "rsa_keys.h"
#include "sha256.h"

namespace qx::token {
namespace {

// Format 1 header: magic (8), format (2), reserved (2) and body length (4).
constexpr size_t kHeaderSize = 16;
constexpr size_t kDigestSize = kSha256Size;
// The part of the format 2 header that its digest covers, ending with the slot size.
constexpr size_t kSlottedHeaderBytes = 16;

class Writer {
public:
    explicit Writer(SecureBytes& out) : out_(out) {}
    void U8(uint8_t v) { out_.push_back(v); }
    // High byte first; U32 and U64 build on U16 the same way, so U64(0x0102) writes six zero
    // bytes, then 01 02.
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v >> 8));
        U8(static_cast<uint8_t>(v));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v >> 16));
        U16(static_cast<uint16_t>(v));
    }
    void U64(uint64_t v) {
        U32(static_cast<uint32_t>(v >> 32));
        U32(static_cast<uint32_t>(v));
    }
    void Raw(ByteView v) { out_.append(v); }

private:
    SecureBytes& out_;
};

// Directories write their children in stored order, so decoding rebuilds the tree in that same
// order.
void EncodeNode(Writer& w, const Node& node) {
    w.U8(static_cast<uint8_t>(node.kind));
    w.U16(node.fid);
    w.U8(static_cast<uint8_t>(node.creation.size()));
    w.Raw(node.creation);
    w.U16(node.size);
    switch (node.kind) {
        case FileKind::kMf:
        case FileKind::kDf:
            // A flag byte, then the raw key when set; the decoder reads exactly kKeySize bytes for
            // it.
            w.U8(node.master_key ? 1 : 0);
            if (node.master_key) w.Raw(*node.master_key);
            w.U16(static_cast<uint16_t>(node.children.size()));
            for (const auto& child : node.children) EncodeNode(w, *child);
            break;
        case FileKind::kTransparent:
        // No length prefix: the content is exactly the capacity's bytes, which DecodeNode reads
        // back by node.size.
        case FileKind::kLinearFixed: w.Raw(node.content); break;
        case FileKind::kKeyFile:
            w.U8(static_cast<uint8_t>(node.keys.size()));
            for (const KeyEntry& entry : node.keys) {
                w.Raw(entry.header);
                w.U8(static_cast<uint8_t>(entry.value.size()));
                w.Raw(entry.value);
                w.U8(entry.tries_left);
            }
            break;
        case FileKind::kRsaPublic:
        case FileKind::kRsaPrivate: {
            // Bit n-1 marks parameter n. Example: parameters 1 and 2 present give mask 0x03,
            // followed by their two length-prefixed values, lowest first.
            uint8_t mask = 0;
            for (size_t i = 0; i < kRsaParams; ++i)
                if (!node.rsa[i].empty()) mask |= static_cast<uint8_t>(1u << i);
            w.U8(mask);
            for (const SecureBytes& param : node.rsa) {
                if (param.empty()) continue;
                w.U8(static_cast<uint8_t>(param.size()));
                w.Raw(param);
            }
            break;
        }
    }
}

// --- Decoding: every failure throws SwError and ends up as "not an image" -----------------

template <typename T>
T Must(std::optional<T> v) {
    // Turns a short cursor read into a thrown 6A80, so a truncated image stops at its first
    // incomplete field.
    Require(v.has_value(), kSwData);
    return *v;
}

bool ValidEntryShape(const KeyEntry& e) {
    // A PIN's value is 8 bytes and a key or internal entry's is kKeySize. The retry limit must fit
    // four bits, and tries left cannot exceed it.
    const size_t want = e.entry_class() == KeyEntry::kClassPin ? 8 : kKeySize;
    const bool known = e.entry_class() == KeyEntry::kClassPin || e.entry_class() == KeyEntry::kClassKey ||
                       e.entry_class() == KeyEntry::kClassInternal;
    return known && e.value.size() == want && e.retry_limit() <= 0x0F && e.tries_left <= e.retry_limit();
}

void DecodeKeys(ByteCursor& in, Node& node) {
    const uint8_t count = Must(in.take_u8());
    // (class, reference) pairs read so far; a repeated pair is refused.
    std::set<std::pair<uint8_t, uint8_t>> seen;
    for (uint8_t i = 0; i < count; ++i) {
        KeyEntry e;
        const ByteView header = Must(in.take(KeyEntry::kHeaderSize));
        std::copy(header.begin(), header.end(), e.header.begin());
        e.value = SecureBytes(Must(in.take(Must(in.take_u8()))));
        e.tries_left = Must(in.take_u8());
        Require(ValidEntryShape(e) && seen.insert({e.entry_class(), e.reference()}).second, kSwData);
        node.keys.push_back(std::move(e));
    }
    // The entries together must fit the capacity the key file's creation bytes declared.
    Require(node.key_bytes() <= node.size, kSwData);
}

void DecodeRsa(ByteCursor& in, Node& node) {
    const uint8_t mask = Must(in.take_u8());
    // Bits above kRsaParams are refused. Parameters are read in ascending n, the same order
    // EncodeNode wrote them.
    Require(mask < (1u << kRsaParams), kSwData);
    for (uint8_t n = 1; n <= kRsaParams; ++n) {
        if (!(mask & (1u << (n - 1)))) continue;
        const ByteView value = Must(in.take(Must(in.take_u8())));
        StoreParameter(node, n, value);  // the same checks as 80 D2
    }
}

// Reads one node and, for directories, its subtree. Parent is null only for the MF, and the pool
// is passed down because the MF's capacity is the pool.
std::unique_ptr<Node> DecodeNode(ByteCursor& in, Node* parent, uint16_t pool) {
    auto node = std::make_unique<Node>();
    node->parent = parent;
    const uint8_t kind = Must(in.take_u8());
    Require(IsKnownKind(kind), kSwData);
    node->kind = static_cast<FileKind>(kind);
    // The MF kind appears at the root and nowhere else, so a DF cannot be the root and an MF
    // cannot be a child.
    Require((node->kind == FileKind::kMf) == (parent == nullptr), kSwData);
    node->fid = Must(in.take_u16_be());
    const ByteView creation = Must(in.take(Must(in.take_u8())));
    node->creation.assign(creation.begin(), creation.end());
    node->size = Must(in.take_u16_be());
    // The stored capacity must equal what the creation bytes declare. This also runs
    // CreationCapacity's length check, which guarantees the two creation bytes read on the next
    // line.
    Require(node->size == CreationCapacity(node->kind, creation, pool), kSwData);
    Require(node->fid == (creation[0] << 8 | creation[1]), kSwData);
    // The MF is 3F00 and nothing else is; FFFF is no file's FID (CREATE FILE refuses both).
    Require((node->fid == kMfFid) == (parent == nullptr) && node->fid != 0xFFFF, kSwData);

    switch (node->kind) {
        case FileKind::kMf:
        case FileKind::kDf: {
            // The parent link is set at the top, so an over-deep directory is refused before any
            // of its children are read.
            Require(node->depth() <= kMaxDirectoryDepth, kSwData);
            const uint8_t has_master = Must(in.take_u8());
            Require(has_master <= 1, kSwData);
            if (has_master) node->master_key = SecureBytes(Must(in.take(kKeySize)));
            const uint16_t count = Must(in.take_u16_be());
            std::set<uint16_t> fids;
            for (uint16_t i = 0; i < count; ++i) {
                auto child = DecodeNode(in, node.get(), pool);
                // A child may not repeat its directory's FID or a sibling's, as CREATE FILE also
                // refuses.
                Require(child->fid != node->fid && fids.insert(child->fid).second, kSwData);
                node->children.push_back(std::move(child));
            }
            // Checked once every child is in place: together they must fit the directory's
            // capacity.
            Require(node->used() <= node->size, kSwData);
            break;
        }
        case FileKind::kTransparent:
        case FileKind::kLinearFixed: {
            // The content length comes from the already-checked capacity, not from a separate
            // field.
            const ByteView content = Must(in.take(node->size));
            node->content.assign(content.begin(), content.end());
            break;
        }
        case FileKind::kKeyFile: DecodeKeys(in, *node); break;
        case FileKind::kRsaPublic:
        case FileKind::kRsaPrivate: DecodeRsa(in, *node); break;
    }
    return node;
}

// Fields are read in EncodeBody's order, and the final in.empty() refuses any bytes left after the
// MF.
Eeprom ParseBody(ByteView body) {
    ByteCursor in(body);
    Eeprom e;
    const ByteView version = Must(in.take(2));
    std::copy(version.begin(), version.end(), e.profile.version.begin());
    e.profile.type_letter = static_cast<char>(Must(in.take_u8()));
    const ByteView serial = Must(in.take(e.profile.serial.size()));
    std::copy(serial.begin(), serial.end(), e.profile.serial.begin());
    e.profile.pool_size = Must(in.take_u16_be());
    e.transport_key = SecureBytes(Must(in.take(kKeySize)));
    const uint32_t high = Must(in.take_u32_be());
    // Example: high 00000001 and low 00000002 give the count 0x100000002.
    e.apdu_count = uint64_t{high} << 32 | Must(in.take_u32_be());
    const uint8_t has_mf = Must(in.take_u8());
    Require(has_mf <= 1, kSwData);
    if (has_mf) e.mf = DecodeNode(in, nullptr, e.profile.pool_size);
    Require(in.empty(), kSwData);
    return e;
}

}  // namespace

SecureBytes EncodeBody(const Eeprom& eeprom) {
    SecureBytes body;
    Writer b(body);
    const Profile& p = eeprom.profile;
    b.Raw(p.version);
    b.U8(static_cast<uint8_t>(p.type_letter));
    b.Raw(p.serial);
    b.U16(p.pool_size);
    b.Raw(eeprom.transport_key);
    b.U64(eeprom.apdu_count);
    b.U8(eeprom.mf ? 1 : 0);
    if (eeprom.mf) EncodeNode(b, *eeprom.mf);
    return body;
}

std::optional<Eeprom> DecodeBody(ByteView body) {
    try {
        return ParseBody(body);
    } catch (...) {
        return std::nullopt;
    }
}

SecureBytes EncodeImage(const Eeprom& eeprom) {
    const SecureBytes body = EncodeBody(eeprom);
    SecureBytes image;
    Writer w(image);
    w.Raw(kImageMagic);
    w.U16(kSingleCopyFormat);
    w.U16(0);
    w.U32(static_cast<uint32_t>(body.size()));
    w.Raw(body);
    // The digest covers the header and body written so far, so the last 32 bytes hash everything
    // before them.
    w.Raw(Sha256::Of(image));
    return image;
}

SecureBytes EncodeSlottedHeader(uint32_t slot_size) {
    SecureBytes header;
    Writer w(header);
    w.Raw(kImageMagic);
    w.U16(kSlottedFormat);
    w.U16(0);
    w.U32(slot_size);
    // The digest covers the first 16 bytes. The resize then zero-pads up to kSlotsOffset, and
    // DecodeSlotted checks that padding.
    w.Raw(Sha256::Of(header));
    header.resize(kSlotsOffset, 0x00);
    return header;
}

// Returns kSlotOverhead plus the body length: a 1000-byte body gives 1044 bytes, which must fit
// within the slot size S.
SecureBytes EncodeSlot(uint64_t sequence, ByteView body) {
    SecureBytes slot;
    Writer w(slot);
    w.U64(sequence);
    w.U32(static_cast<uint32_t>(body.size()));
    w.Raw(body);
    w.Raw(Sha256::Of(slot));
    return slot;
}

namespace {

bool DigestMatches(ByteView covered, ByteView digest) {
    const Sha256Digest d = Sha256::Of(covered);
    // The four-iterator std::equal also fails on a length mismatch, so a short digest field never
    // matches.
    return std::equal(d.begin(), d.end(), digest.begin(), digest.end());
}

std::optional<DecodedImage> DecodeSingleCopy(ByteView image) {
    // Starts at offset 12, the body length field; DecodeImageFile has already checked the magic,
    // format and reserved fields.
    ByteCursor in(image.subspan(kHeaderSize - 4));
    const uint32_t body_length = Must(in.take_u32_be());
    // After the header there must be exactly the body and its digest, nothing more.
    Require(in.remaining() == size_t{body_length} + kDigestSize, kSwData);
    Require(DigestMatches(image.first(kHeaderSize + body_length), image.subspan(kHeaderSize + body_length)),
            kSwData);
    DecodedImage out;
    out.eeprom = ParseBody(image.subspan(kHeaderSize, body_length));
    out.format = kSingleCopyFormat;
    return out;
}

// A slot whose checksum fails: nullopt. One whose checksum holds but whose body is not
// the card's: throws, and the whole image is refused.
struct Slot {
    uint64_t sequence = 0;
    Eeprom eeprom;
};
std::optional<Slot> DecodeSlot(ByteView slot) {
    ByteCursor in(slot);
    const uint32_t high = Must(in.take_u32_be());
    const uint64_t sequence = uint64_t{high} << 32 | Must(in.take_u32_be());
    const uint32_t length = Must(in.take_u32_be());
    // Bounding the length before hashing keeps the digest inside the slot. Slot sizes are at least
    // 4096, so the subtraction cannot wrap. Example: S 4096 allows at most 4052 body bytes. A
    // larger length is passed over like a torn write.
    if (length > slot.size() - kSlotOverhead) return std::nullopt;
    // Sequence (8) plus length (4).
    const size_t covered = 12 + size_t{length};
    if (!DigestMatches(slot.first(covered), slot.subspan(covered, kDigestSize))) return std::nullopt;
    // ParseBody throws on a body that breaks the rules, which refuses the whole file instead of
    // falling back to the other slot.
    return Slot{sequence, ParseBody(slot.subspan(12, length))};
}

std::optional<DecodedImage> DecodeSlotted(ByteView file) {
    // Offset 12 is the slot size field.
    ByteCursor in(file.subspan(12));
    const uint32_t slot_size = Must(in.take_u32_be());
    Require(DigestMatches(file.first(kSlottedHeaderBytes), file.subspan(kSlottedHeaderBytes, kDigestSize)),
            kSwData);
    Require(slot_size >= kSlotAlignment && slot_size % kSlotAlignment == 0 && slot_size <= kMaxSlotSize,
            kSwData);
    // Exactly two slots after the header. Example: S 8192 gives a 20480-byte file.
    Require(file.size() == kSlotsOffset + 2 * size_t{slot_size}, kSwData);
    // Bytes 48 up to 4096 of the header.
    const ByteView padding = file.subspan(kSlottedHeaderBytes + kDigestSize, kSlotsOffset - kSlottedHeaderBytes - kDigestSize);
    Require(std::all_of(padding.begin(), padding.end(), [](uint8_t b) { return b == 0; }), kSwData);

    std::optional<Slot> slots[2] = {DecodeSlot(file.subspan(kSlotsOffset, slot_size)),
                                    DecodeSlot(file.subspan(kSlotsOffset + slot_size, slot_size))};
    Require(slots[0] || slots[1], kSwData);
    // Two valid slots with one number: no commit writes that.
    Require(!(slots[0] && slots[1] && slots[0]->sequence == slots[1]->sequence), kSwData);
    // Slot 1 wins when slot 0 is invalid or slot 1's number is higher; otherwise slot 0 wins.
    // Example: sequences 7 and 8 pick slot 1, and 9 and 8 pick slot 0.
    const int current = !slots[0] || (slots[1] && slots[1]->sequence > slots[0]->sequence) ? 1 : 0;
    DecodedImage out;
    out.format = kSlottedFormat;
    out.slot_size = slot_size;
    out.current_slot = current;
    out.sequence = slots[current]->sequence;
    // Whether the losing slot also held a valid state.
    out.other_slot_valid = slots[1 - current].has_value();
    out.eeprom = std::move(slots[current]->eeprom);
    return out;
}

}  // namespace

std::optional<DecodedImage> DecodeImageFile(ByteView file) {
    try {
        ByteCursor in(file);
        const ByteView magic = Must(in.take(kImageMagic.size()));
        Require(std::equal(magic.begin(), magic.end(), kImageMagic.begin()), kSwData);
        const uint16_t format = Must(in.take_u16_be());
        // The 12-byte start is common to both formats. remaining() >= 4 lets either decoder read
        // its 4-byte field at offset 12.
        Require(Must(in.take_u16_be()) == 0 && in.remaining() >= 4, kSwData);
        if (format == kSingleCopyFormat) return DecodeSingleCopy(file);
        Require(format == kSlottedFormat, kSwData);
        // Keeps the header digest and padding reads in DecodeSlotted in range.
        Require(file.size() >= kSlotsOffset, kSwData);
        return DecodeSlotted(file);
    } catch (...) {
        return std::nullopt;
    }
}

// Keeps only the state and drops the format details.
std::optional<Eeprom> DecodeImage(ByteView file) {
    std::optional<DecodedImage> decoded = DecodeImageFile(file);
    if (!decoded) return std::nullopt;
    return std::move(decoded->eeprom);
}

}  // namespace qx::token
