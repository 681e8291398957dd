#include "app/kl_commands.h"

int KL_cmd_ct_sensors(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("ct_sensors"); }
int KL_cmd_ct_scales(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("ct_scales"); }
