#include "app/kl_commands.h"

int KL_cmd_getconfig(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("getconfig"); }
int KL_cmd_factoryrestore(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("factoryrestore"); }
int KL_cmd_setconfig(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("setconfig"); }
int KL_cmd_logchange(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("logchange"); }
