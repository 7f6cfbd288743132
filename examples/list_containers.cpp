// list_containers: the ten key container records of an issued card.
//
//   list_containers [PORT]
//
// Record layout (128 bytes): directory identifier (2), state (00 free, 01 active), name
// length (1), name, 0xFF fill.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <qxapp/smart_key.h>

int main(int argc, char** argv) {
    const int16_t port = static_cast<int16_t>(argc > 1 ? std::atoi(argv[1]) : 21);
    CSmart_Key key(port);
    if (key.Connect_Port(port) == 0) {
        std::fprintf(stderr, "list_containers: no card of this family\n");
        key.DisConnect();
        return 1;
    }

    std::vector<uint8_t> list(10 * 128);
    int16_t length = 0;
    const uint16_t sw = key.Read_ContainerList(&list[0], &length, 0);  // record 0: all of them
    key.DisConnect();
    if (sw != qx::kSwSuccess) {
        std::fprintf(stderr, "list_containers: %s\n", qx::StatusText(sw).c_str());
        return 1;
    }

    for (int record = 0; record * 128 + 128 <= length; ++record) {
        const uint8_t* r = &list[static_cast<size_t>(record) * 128];
        const size_t name_length = r[3] <= 124 ? r[3] : 0;
        std::string name;
        for (size_t i = 0; i < name_length; ++i) {
            const uint8_t c = r[4 + i];
            name += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
        }
        std::printf("%2d  %02X%02X  %-6s  %s\n", record + 1, r[0], r[1], r[2] == 1 ? "active" : "free",
                    name.c_str());
    }
    return 0;
}
