// Object attributes as bytes, shared by the object and the cryptographic entry points.
#pragma once

#include "module.h"

namespace qx::p11 {

// The value of one attribute of an object; CKR_ATTRIBUTE_SENSITIVE for private components
// and CKR_ATTRIBUTE_TYPE_INVALID for attributes the object does not have.
CK_RV AttributeValue(const Container& c, ObjectKind kind, CK_ATTRIBUTE_TYPE type, Bytes* value);

// The container and kind of a handle on this session's slot, if the session may see it
// (private keys only while the user is logged in). Objects are loaded on demand.
CK_RV ResolveObject(Session& session, CK_OBJECT_HANDLE handle, const Container** container, ObjectKind* kind);

// PKCS #1 v1.5 type-2 unpadding of a k-byte block in constant time; the message goes to
// out (k bytes). The message length, or -1 for every malformed block alike.
long UnpadType2(const uint8_t* block, size_t k, uint8_t* out);

}  // namespace qx::p11
