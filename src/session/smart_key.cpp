// The session object: fields, construction, copy, destruction and the small public
// methods that need no card command of their own beyond Get_Info.
#include <qxapp/smart_key.h>

#include <cstring>

#include <openssl/crypto.h>

#include "platform/maths/maths.h"
#include "session/apdu.h"

namespace {
// Sizes of the two public key buffers each object allocates. CopyFrom copies exactly this many
// bytes, so the buffers of both objects must have these sizes.
constexpr size_t kModulusBuffer = 129;
constexpr size_t kExponentBuffer = 5;
// Length asked of GET INFO; it matches the 15-byte record from which Connect_Port reads the
// version and the type letter.
constexpr size_t kCardInfoLength = 15;
}  // namespace

CSmart_Key::CSmart_Key(int16_t port)
    : m_Port(port),
      m_Slot(1),
      m_Baud(9600),
      m_PortOption(0),
      m_PinLen(0),
      m_Pin{},
      m_PubKeyMode(0),
      m_PubKey{0, new uint8_t[kModulusBuffer](), new uint8_t[kExponentBuffer]()},
      m_hReader(0),
      m_Status(qx::kSwSuccess),
      m_CurrentDf{} {}

CSmart_Key::~CSmart_Key() {
    if (m_PubKey.modulus) {
        delete[] m_PubKey.modulus;
        delete[] m_PubKey.exponent;
        m_PubKey.modulus = nullptr;
        m_PubKey.exponent = nullptr;
    }
    m_Port = 0;
    m_Slot = 0;
    m_Baud = 0;
    m_PortOption = 0;
    m_PinLen = 0;
    // OPENSSL_cleanse clears the PIN in a way the compiler may not drop as a dead store, unlike a
    // plain memset just before destruction.
    OPENSSL_cleanse(m_Pin, sizeof m_Pin);
}

CSmart_Key::CSmart_Key(const CSmart_Key& other)
    : m_PubKey{0, new uint8_t[kModulusBuffer](), new uint8_t[kExponentBuffer]()} {
    CopyFrom(other);
}

CSmart_Key& CSmart_Key::operator=(const CSmart_Key& other) {
    if (this != &other) CopyFrom(other);
    return *this;
}

// Every field is copied, but the imported public key's bytes go into this object's own
// buffers: each object keeps owning exactly the buffers it allocated.
void CSmart_Key::CopyFrom(const CSmart_Key& other) {
    m_Port = other.m_Port;
    m_Slot = other.m_Slot;
    m_Baud = other.m_Baud;
    m_PortOption = other.m_PortOption;
    m_PinLen = other.m_PinLen;
    std::memcpy(m_Pin, other.m_Pin, sizeof m_Pin);
    m_PubKeyMode = other.m_PubKeyMode;
    m_PubKey.bits = other.m_PubKey.bits;
    std::memcpy(m_PubKey.modulus, other.m_PubKey.modulus, kModulusBuffer);
    std::memcpy(m_PubKey.exponent, other.m_PubKey.exponent, kExponentBuffer);
    // The reader handle is shared rather than reopened, so both objects talk to the same port.
    m_hReader = other.m_hReader;
    m_Status = other.m_Status;
    std::memcpy(m_CurrentDf, other.m_CurrentDf, sizeof m_CurrentDf);
}

uint16_t CSmart_Key::Get_Handle(uint32_t* handle) {
    if (handle) *handle = m_hReader;
    return qx::kSwSuccess;
}

uint16_t CSmart_Key::Get_Info(uint8_t* info, int16_t* length) {
    if (!info || !length) return m_Status = qx::kStRefused;
    const auto apdu = qx::CommandApdu::WithLe(0xBF, 0xC8, 0x00, 0x00, kCardInfoLength);
    *length = kCardInfoLength;
    return Send_Command(apdu.data(), apdu.length(), info, length);
}

uint16_t CSmart_Key::Get_ErrorInfo(uint32_t first, uint32_t second) {
    // Reports success whatever MathErrorInfo does with the two values.
    qx::MathErrorInfo(first, second);
    return m_Status = qx::kSwSuccess;
}

uint16_t CSmart_Key::B64_Code(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return m_Status; }
