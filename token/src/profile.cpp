#include <qxtoken/profile.h>

namespace qx::token {

Profile DefaultProfile() { return Profile{}; }

Profile SmallProfile() {
    Profile p;
    p.pool_size = kSmallPoolSize;
    return p;
}

bool IsOnCardRsa(char type_letter) { return type_letter == 'H' || type_letter == 'I'; }

}  // namespace qx::token
