#pragma once
// Other programs run from this one.
#include <string>
#include <vector>

// Output of a fixed shell command line. Never pass data in the command text:
// use KL_Run for that.
std::string KL_Exec(const std::string& command, int* status = nullptr);

// Runs a program (looked up on PATH) with an argument vector, no shell.
// Returns its exit status, or -1 when it could not be started or ended by a
// signal. When output is given it receives the program's standard output.
int KL_Run(const std::vector<std::string>& argv, std::string* output = nullptr);
