#include "utilities/kl_log.h"

int main(int, char**)
{
    KL_InitLogging(KL_LogLevelFromConfig());
    BOOST_LOG_TRIVIAL(error) << "Missing command line option";
    return 1;
}
