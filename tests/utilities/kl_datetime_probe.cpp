// Prints KL_DateTime(), switches the zone to argv[1] and prints it again:
// the offset of the first call must stay.
#include "utilities/kl_time.h"

#include <cstdlib>
#include <ctime>
#include <iostream>

int main(int argc, char** argv)
{
    std::cout << KL_DateTime() << "\n";
    if (argc > 1) {
        setenv("TZ", argv[1], 1);
        tzset();
    }
    std::cout << KL_DateTime() << std::endl;
    return 0;
}
