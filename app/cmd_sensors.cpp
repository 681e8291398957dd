#include "app/kl_commands.h"

int KL_cmd_slist(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("slist"); }
int KL_cmd_sadd(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("sadd"); }
int KL_cmd_sdel(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("sdel"); }
int KL_cmd_strack(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("strack"); }
int KL_cmd_snap(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("snap"); }
