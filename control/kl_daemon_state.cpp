/*
 * Translates between the daemon's states and their words through one table, which both directions
 * search from the top, so a word written by one process reads back as the same state in another.
 */
#include "control/kl_daemon_state.h"

namespace {

struct StateWord {
    KL_DaemonState state;
    const char* word;
};

// A state needs a row here: without one its word is "" in the status document and the log, and it
// cannot be read back.
const StateWord kStateWords[] = {
    {KL_DaemonState::starting, "STARTING"},
    {KL_DaemonState::started, "STARTED"},
    {KL_DaemonState::configuring, "CONFIGURING"},
    {KL_DaemonState::calibrating, "CALIBRATING"},
    {KL_DaemonState::ready, "READY"},
    {KL_DaemonState::dimensioning, "DIMENSIONING"},
    {KL_DaemonState::imaging, "IMAGING"},
    {KL_DaemonState::remove, "REMOVE"},
    {KL_DaemonState::recovering, "RECOVERING"},
    {KL_DaemonState::sleeping, "SLEEPING"},
    {KL_DaemonState::stopping, "STOPPING"},
    {KL_DaemonState::stopped, "STOPPED"},
};

}  // namespace

const char* KL_stateWord(KL_DaemonState state)
{
    for (const StateWord& row : kStateWords)
        if (row.state == state)
            return row.word;
    return "";
}

bool KL_stateFromWord(const std::string& word, KL_DaemonState& state)
{
    for (const StateWord& row : kStateWords)
        if (word == row.word) {
            state = row.state;
            return true;
        }
    return false;
}

std::ostream& operator<<(std::ostream& out, KL_DaemonState state)
{
    return out << KL_stateWord(state);
}
