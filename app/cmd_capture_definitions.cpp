#include "app/kl_commands.h"

int KL_cmd_cdlist(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("cdlist"); }
int KL_cmd_cdget(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("cdget"); }
int KL_cmd_cddel(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("cddel"); }
int KL_cmd_cdset(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("cdset"); }
