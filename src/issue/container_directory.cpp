// A key container directory with its key file, keys, data files and key files: built in a
// new directory (issuance) or in an existing one that is emptied first (re-use of a
// revoked container, key regeneration).
#include <qxapp/smart_key.h>

#include "issue/card_layout.h"
#include "session/capability_flags.h"

namespace {

constexpr uint8_t kGenerateIntoKeyFiles[4] = {0x80, 0xD0, 0x04, 0x05};
constexpr char kPropertyWithoutKey[] = "111100000000";
constexpr char kPropertyWithCardKey[] = "111100000011";

}  // namespace

// Without an identifier the directory is the card's current one. Container 1 is told from
// the others by the directory this object last selected or created: when that is not
// known to be a container other than AD F1, no key pair is generated and the property
// file says so, which is always true.
uint16_t CSmart_Key::CreateADF_keycontainer(const uint8_t* file_id, uint16_t size) {
    namespace L = qx::layout;
    if (size != 0 && !file_id) return m_Status = qx::kStRefused;

    if (size != 0) {
        const auto df = L::ContainerDirectory({file_id[0], file_id[1]}, size);
        if (Create_File(&df.kind, df.data.data(), static_cast<uint32_t>(df.data.size())) != qx::kSwSuccess)
            return m_Status;
        m_CurrentDf[0] = file_id[0];
        m_CurrentDf[1] = file_id[1];
    } else {
        if (file_id && Select_File(file_id) != qx::kSwSuccess) return m_Status;
        if (External_Authenticate(L::kAuthContainerMasterKey) != qx::kSwSuccess) return m_Status;
        if (Clear_DF() != qx::kSwSuccess) return m_Status;
    }
    const bool first_container = file_id ? file_id[1] == 0xF1
                                         : (L::ContainerNumber(m_CurrentDf) <= 1);

    // A re-used directory may keep its master key, and the card then refuses a second one.
    Load_KeyEntry(L::kContainerMasterKeyEntry, L::kDefaultCardKey.data());

    const auto key_file = L::ContainerKeyFile();
    if (Create_File(&key_file.kind, key_file.data.data(), static_cast<uint32_t>(key_file.data.size())) !=
        qx::kSwSuccess)
        return m_Status;
    if (Load_KeyEntry(L::kContainerKey03Entry, L::kDefaultCardKey.data()) != qx::kSwSuccess) return m_Status;

    const bool on_card_rsa = qx::g_RSAKeyFile_Mode == 0;
    if (on_card_rsa) {
        qx::SecureBytes random(16);
        // Host random bytes (any count but 4 and 8 comes from the host). A failure here
        // would load a predictable key, so it stops the build.
        if (Get_Challenge(random.data(), 16) != qx::kSwSuccess) return m_Status;
        if (Load_KeyEntry(L::kContainerRandomKeyEntry, random.data()) != qx::kSwSuccess) return m_Status;
    }

    for (const auto& file : {L::KeyPropertyFile(), L::CspInfoFile(), L::CertificateFile(),
                             L::PublicKeyFile(on_card_rsa), L::PrivateKeyFile(on_card_rsa)}) {
        if (Create_File(&file.kind, file.data.data(), static_cast<uint32_t>(file.data.size())) != qx::kSwSuccess)
            return m_Status;
    }

    const char* property = kPropertyWithoutKey;
    if (on_card_rsa && !first_container) {
        uint8_t response[2];
        int16_t response_length = 0;
        if (Send_Command(kGenerateIntoKeyFiles, sizeof kGenerateIntoKeyFiles, response, &response_length) !=
            qx::kSwSuccess)
            return m_Status;
        property = kPropertyWithCardKey;
    }
    return Modify_RSAKeyProperty(property, 1, 12);
}
