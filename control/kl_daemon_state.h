#pragma once
// The daemon's states. The code compares the enum; the word is what the
// status document, the replies and the log show, and what another process
// reads back.
#include <ostream>
#include <string>

enum class KL_DaemonState {
    starting,
    started,
    configuring,
    calibrating,
    ready,
    dimensioning,
    imaging,
    remove,
    recovering,
    sleeping,
    stopping,
    stopped,
};

// The state's word ("READY", "REMOVE", ...).
const char* KL_stateWord(KL_DaemonState state);
// The state a word names; false, leaving state as it was, for any other word.
bool KL_stateFromWord(const std::string& word, KL_DaemonState& state);
// Writes the state's word.
std::ostream& operator<<(std::ostream& out, KL_DaemonState state);
