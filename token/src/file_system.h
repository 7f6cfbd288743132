// The card's file system: the tree in EEPROM and the current DF / EF in RAM. It
// enforces structure and memory (6A82, 6A84, 6A89, ...); who may do what is the
// security state's business and is checked by the command handlers.
#pragma once

#include <cstdint>

#include "eeprom.h"
#include "node.h"
#include "common/bytes.h"

namespace qx::token {

inline constexpr uint16_t kMfFid = 0x3F00;

// Checks CREATE FILE data for a kind (6700 too short, 6A80 impossible values) and
// returns the capacity it declares: bytes 2-3 for directories, transparent and key files,
// record length x count (bytes 2, 3) for record files, the card-managed size set by
// byte 2 for RSA key files, the pool for the MF.
uint16_t CreationCapacity(FileKind kind, ByteView data, uint16_t pool);

class FileSystem {
public:
    explicit FileSystem(Eeprom& eeprom) : eeprom_(eeprom) {}

    // Power-on and reset: the MF is the current DF, no EF is current.
    void ResetSelection();

    Node* mf() const { return eeprom_.mf.get(); }
    Node* current_df() const { return current_df_; }
    Node* current_ef() const { return current_ef_; }
    // The current DF, 6985 when there is none yet (blank card).
    Node& RequireCurrentDf() const;
    // The current EF, 6986 when none is selected.
    Node& RequireCurrentEf() const;

    // SELECT by file identifier: the current DF's children, the current DF, its parent
    // and the parent's children, then the MF. Selecting an EF makes its directory the
    // current DF.
    Node& Select(uint16_t fid);
    // A file of the current DF by short identifier (the low five bits of its FID); it
    // becomes the current EF when `select` is set.
    Node& BySfi(uint8_t sfi, bool select);

    // CREATE FILE in the current DF (the MF: on a blank card). A new directory becomes
    // the current DF, a new EF the current EF.
    Node& Create(FileKind kind, ByteView data);
    // DELETE FILE: a child of the current DF; its memory goes back to the DF.
    void Delete(uint16_t fid);
    // CLEAR DF: removes every file of the current DF (not the MF); the DF's own master
    // key stays, as it belongs to the directory, not to its key file.
    void ClearCurrentDf();

    // First key file of a directory, or null.
    static Node* KeyFileOf(const Node& directory);
    // Free bytes of the card's pool (the MF's own size before anything is created).
    uint32_t FreeMemory() const;

private:
    void SetCurrent(Node* df, Node* ef) {
        current_df_ = df;
        current_ef_ = ef;
    }
    static Node* Child(const Node& directory, uint16_t fid);

    Eeprom& eeprom_;
    Node* current_df_ = nullptr;
    Node* current_ef_ = nullptr;
};

}  // namespace qx::token
