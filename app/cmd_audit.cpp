#include "app/kl_commands.h"

int KL_cmd_audit(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("audit"); }
int KL_cmd_trimaudit(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("trimaudit"); }
