#include "app/kl_commands.h"

int KL_cmd_start(OmvarApp&, const std::string&) { return KL_cmd_notAvailable("start"); }
