// connect: opens the first reader that holds a card of this family and prints the card's
// information record.
//
//   connect [PORT]        PORT: 21 (the default, first reader) to 24, or 0 to 4
//
// Runs on a virtual token with QXAPP_READER=virtual after `qxtool token create`.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <qxapp/smart_key.h>

int main(int argc, char** argv) {
    const int16_t port = static_cast<int16_t>(argc > 1 ? std::atoi(argv[1]) : 21);
    CSmart_Key key(port);
    // Connect_Port returns the reader handle, not a status word: 0 means no card of this
    // family answered on the ports scanned. The last status says why.
    if (key.Connect_Port(port) == 0) {
        const std::string why = qx::StatusText(key.B64_Code(0, 0, 0, 0, 0));
        std::fprintf(stderr, "connect: no card of this family (%s)\n", why.c_str());
        key.DisConnect();
        return 1;
    }

    uint8_t info[15] = {0};
    int16_t length = 0;
    const uint16_t sw = key.Get_Info(info, &length);
    if (sw != qx::kSwSuccess) {
        std::fprintf(stderr, "connect: GET INFO: %s\n", qx::StatusText(sw).c_str());
        key.DisConnect();
        return 1;
    }
    // Version (2 bytes), 00, type letter, serial number (9), free memory (2, big-endian).
    std::printf("version %02X%02X, type %c, serial ", info[0], info[1], info[3]);
    for (int i = 4; i < 13; ++i) std::printf("%02X", info[i]);
    std::printf(", %u bytes free\n", static_cast<unsigned>(info[13] << 8 | info[14]));

    key.DisConnect();
    return 0;
}
