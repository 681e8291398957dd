#include "tests/app/kl_tracker_run.h"

#include "tests/common/kl_child.h"
#include "tests/common/kl_test_root.h"

KL_TrackerRun KL_RunTracker(const std::vector<std::string>& args, std::chrono::milliseconds patience)
{
    KL_Child child(KL_BuildProgram("app/kltracker"), args);
    KL_TrackerRun run;
    child.wait(patience);
    run.status = child.exitStatus();
    run.out = child.out();
    run.err = child.err();
    return run;
}
