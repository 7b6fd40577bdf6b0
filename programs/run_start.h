// The start of a run shared by the four programs: command line, settings,
// sequence header and the sizes derived from it.
#pragma once

#include <functional>

#include "skolvar_fn.h"

namespace skolvar {

enum class Program { skolvar, brantock, skolvarfit, brantockfit };

// What the start leaves for the rest of a run.
struct RunStart {
    CtlParams ctl;
    FilePtr control;  // never closed before the end of the run
    int n = 0;        // taxa, from the sequence header
    int L = 0;        // sites, from the sequence header
    int npairs = 0;
    int nbranch = 0;
    int neig = 0;         // eigen-components kept: the setting, or npairs when negative
    int nrate = 1;        // rate classes: ncatG under discrete gamma, else the setting
    int print_trees = 1;  // brantock only: 0 when nneg < 0
};

const char* program_name(Program prog);

// Runs the start of the program prog: throws InputError for every fault that
// ends a run at its start (with usage, control file and settings messages).
RunStart start_run(int argc, char** argv, Program prog);

// Runs a driver body and turns the typed errors into their output and exit
// status (InputError: its text, 1; NumericalError: "\nError: %s.\n", -1).
int run_guarded(const std::function<int()>& body);

}  // namespace skolvar
