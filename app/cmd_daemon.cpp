#include "app/kl_commands.h"

int KL_cmd_status(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("status"); }
int KL_cmd_stop(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("stop"); }
int KL_cmd_tag_list(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("tag_list"); }
int KL_cmd_tag_blank(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("tag_blank"); }
int KL_cmd_tag_fork(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("tag_fork"); }
int KL_cmd_target_chk(OmvarApp&, const KL_Values&) { return KL_cmd_notAvailable("target_chk"); }
