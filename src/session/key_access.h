// Reach into CSmart_Key's private members, for the library's own tests only: each name
// below is a pointer to the member of the same name, used as (key.*KeyAccess::Member)(...)
// for methods and key.*KeyAccess::m_Field for fields. Applications never see this header.
#pragma once

#include <qxapp/smart_key.h>

namespace qx::detail {

// A private member's address can only be taken with access to it, so CSmart_Key must grant this
// struct that access. Each constant is a pointer to member whose type auto deduces, and the struct
// holds no state of its own.
struct KeyAccess {
    // Fields.
    static constexpr auto m_Port = &CSmart_Key::m_Port;
    static constexpr auto m_Slot = &CSmart_Key::m_Slot;
    static constexpr auto m_Baud = &CSmart_Key::m_Baud;
    static constexpr auto m_PortOption = &CSmart_Key::m_PortOption;
    static constexpr auto m_PinLen = &CSmart_Key::m_PinLen;
    // Yields the PIN array itself, which the destructor wipes with OPENSSL_cleanse and the copy
    // functions duplicate byte for byte.
    static constexpr auto m_Pin = &CSmart_Key::m_Pin;
    static constexpr auto m_PubKeyMode = &CSmart_Key::m_PubKeyMode;
    // Applied to a key, this yields the public key record with bits, modulus and exponent. The
    // modulus and exponent buffers are 129 and 5 bytes, allocated by and owned by that object.
    static constexpr auto m_PubKey = &CSmart_Key::m_PubKey;
    // A value of 0 means no port is open; DisConnect and Reset_Card then answer kStNoPort.
    static constexpr auto m_hReader = &CSmart_Key::m_hReader;
    // Send_Command, Get_Info and the connection methods store their result here, so a test can
    // read the last status after a call.
    static constexpr auto m_Status = &CSmart_Key::m_Status;
    // Two elements, both set to 0 after a successful reset, when the card is in the MF.
    static constexpr auto m_CurrentDf = &CSmart_Key::m_CurrentDf;

    // Private methods.
    static constexpr auto Send_Command = &CSmart_Key::Send_Command;
    static constexpr auto Create_File = &CSmart_Key::Create_File;
    static constexpr auto Delete_File = &CSmart_Key::Delete_File;
    static constexpr auto Clear_DF = &CSmart_Key::Clear_DF;
    static constexpr auto myRead_Binary = &CSmart_Key::myRead_Binary;
    static constexpr auto myRead_Record = &CSmart_Key::myRead_Record;
    static constexpr auto myUpdate_Binary = &CSmart_Key::myUpdate_Binary;
    static constexpr auto myUpdate_Record = &CSmart_Key::myUpdate_Record;
    static constexpr auto Verify_Pin = &CSmart_Key::Verify_Pin;
    static constexpr auto Change_Pin = &CSmart_Key::Change_Pin;
    static constexpr auto UnBlock_Pin = &CSmart_Key::UnBlock_Pin;
    static constexpr auto Write_Key = &CSmart_Key::Write_Key;
    static constexpr auto Read_KeyPara = &CSmart_Key::Read_KeyPara;
    static constexpr auto Save_KeyPara = &CSmart_Key::Save_KeyPara;
    static constexpr auto CreateCard_Info = &CSmart_Key::CreateCard_Info;
    static constexpr auto CreateCard_Defaul = &CSmart_Key::CreateCard_Defaul;
    static constexpr auto CreateADF_keycontainer = &CSmart_Key::CreateADF_keycontainer;
    static constexpr auto DES_Encrypt = &CSmart_Key::DES_Encrypt;
    static constexpr auto DES_Decrypt = &CSmart_Key::DES_Decrypt;
    static constexpr auto RC2_Encrypt = &CSmart_Key::RC2_Encrypt;
    static constexpr auto RC2_Decrypt = &CSmart_Key::RC2_Decrypt;
    static constexpr auto Load_KeyEntry = &CSmart_Key::Load_KeyEntry;
    // Certificate files and envelopes.
    static constexpr auto Create_CerFile = &CSmart_Key::Create_CerFile;
    static constexpr auto Read_CerFile = &CSmart_Key::Read_CerFile;
    static constexpr auto Update_CerFile = &CSmart_Key::Update_CerFile;
    static constexpr auto Set_PropertyDigits = &CSmart_Key::Set_PropertyDigits;
    static constexpr auto GenerateEnvelope_Hardware = &CSmart_Key::GenerateEnvelope_Hardware;
    static constexpr auto OpenEnvelope_Hardware = &CSmart_Key::OpenEnvelope_Hardware;
    static constexpr auto GenerateEnvelope_Software = &CSmart_Key::GenerateEnvelope_Software;
    static constexpr auto OpenEnvelope_Software = &CSmart_Key::OpenEnvelope_Software;
    static constexpr auto Generate_RSAKey = &CSmart_Key::Generate_RSAKey;
    static constexpr auto Generate_RSAKeySave = &CSmart_Key::Generate_RSAKeySave;
    static constexpr auto Get_PubKey = &CSmart_Key::Get_PubKey;
    static constexpr auto Write_KeyBlobFile = &CSmart_Key::Write_KeyBlobFile;
    static constexpr auto Read_KeyBlobFile = &CSmart_Key::Read_KeyBlobFile;
    // RSA encryption, hashing and signing workers.
    static constexpr auto DigitalSign_Software = &CSmart_Key::DigitalSign_Software;
    static constexpr auto SignVerify_Software = &CSmart_Key::SignVerify_Software;
    static constexpr auto RSAEncrypt_Software = &CSmart_Key::RSAEncrypt_Software;
    static constexpr auto RSADecrypt_Software = &CSmart_Key::RSADecrypt_Software;
};

}  // namespace qx::detail
