#include "app/kl_commands.h"

int KL_cmd_result(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("result"); }
