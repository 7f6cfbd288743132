// Process-wide state of the container list, shared by every CSmart_Key of the process.
#pragma once

#include <cstdint>

namespace qx {

// Number of list records the operations scan: 10, lowered to 1 for good once a card with
// 4096 bytes or less free has been issued in this process.
extern uint16_t g_ContainerCount;
// 1 lets Select_KeyContainer ask for the PIN; after the user gives up once it is 0 and the
// next selection of a PIN-protected container fails at once without asking.
extern uint32_t g_PinPromptArmed;

}  // namespace qx
