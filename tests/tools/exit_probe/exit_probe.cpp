// A program that connects to a token and returns from main with the port still open (the
// object's destructor does not close it), as many applications do. It uses only the
// public API; the tests build it against the shared and the static library.
//
//   exit_probe <port> <reads>: connects, reads the card information <reads> times,
//   prints the reader handle, returns 0 without DisConnect.
#include <cstdio>
#include <cstdlib>

#include <qxapp/smart_key.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const auto port = static_cast<int16_t>(std::atoi(argv[1]));
    const int reads = std::atoi(argv[2]);
    CSmart_Key key(port);
    const uint32_t handle = key.Connect_Port(port);
    if (handle == 0) return 3;
    for (int i = 0; i < reads; ++i) {
        uint8_t info[15];
        int16_t length = sizeof info;
        if (key.Get_Info(info, &length) != 0x9000) return 4;
    }
    std::printf("%u\n", handle);
    return 0;
}
