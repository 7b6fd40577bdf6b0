// The start of a run shared by the four programs: command line, settings,
// sequence header and the sizes derived from it, then the sequences, the
// model, the trees of the tree file and the ML distances.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mldist.h"
#include "skolvar_fn.h"

namespace skolvar {

enum class Program { skolvar, brantock, skolvarfit, brantockfit };

// What the start leaves for the rest of a run.
struct RunStart {
    CtlParams ctl;
    FilePtr control;           // never closed before the end of the run
    std::string control_path;  // as given on the command line
    int n = 0;        // taxa, from the sequence header
    int L = 0;        // sites, from the sequence header
    int npairs = 0;
    int nbranch = 0;
    int neig = 0;         // eigen-components kept: the setting, or npairs when negative
    int nrate = 1;        // rate classes: ncatG under discrete gamma, else the setting
    int print_trees = 1;  // brantock only: 0 when nneg < 0
};

// The data of a run once the distances are known.
struct RunData {
    std::vector<TaxonName> taxon_names;  // n slots, the node id of each taxon
    std::vector<int> seq_codes;          // n x L, taxon-major
    SubstModel model;                    // model, frequencies, rate classes, alpha
    PairData pairs;                      // dmat and what the covariance code needs per pair
    std::vector<int> saturated;          // pairs whose distance is saturated (saturated_pairs)
    // Tree texts back to back, each ending with ";" and a NUL; tree_offsets
    // has one entry per tree and one past the last. The tree-test programs
    // hold the first ntrees trees of the tree file, the search programs its
    // first tree (the start tree) when a tree file is given, else none.
    std::string tree_texts;
    std::vector<std::size_t> tree_offsets;

    int ntree_texts() const { return static_cast<int>(tree_offsets.size()) - 1; }
    std::string_view tree_text(int i) const;
};

const char* program_name(Program prog);

// Runs the start of the program prog: throws InputError for every fault that
// ends a run at its start (with usage, control file and settings messages).
// Once the sizes are known it starts the threads of the run (threads::start,
// which throws std::bad_alloc when not even one fits the memory limits).
RunStart start_run(int argc, char** argv, Program prog);

// Reads and codes the sequences, sets up the model and the rate classes,
// reads the trees (checking each against the taxa; the tree file of the
// tree-test programs is closed afterwards) and estimates the ML distances.
// Throws InputError for every fault of the sequence file, the model settings
// or the tree file, before any distance is estimated.
RunData read_run_data(RunStart& rs, Program prog);

// One line without its end that names the saturated pairs of d (at most a
// few, then their count), empty when there are none: for the note on
// standard error and for the messages of the weights.
std::string saturated_text(int n, const RunData& d);

// The GLS transform divides by the square root of each kept eigenvalue; one
// that is not positive, or numerically zero (at or below npairs * DBL_EPSILON
// of the largest), would give undefined or meaningless statistics. The index
// of the first such among the neig kept (eigenvalues descending), or -1.
int first_unusable_eigenvalue(std::span<const double> eigval, int neig);

// Ends the run with a message naming where the covariance came from when a
// kept eigenvalue is unusable; note (the saturated pairs, say) is added.
void check_kept_eigenvalues(std::span<const double> eigval, int neig, const std::string& where,
                            const std::string& note = {});

// Runs body; a NUL byte that a reader met in the control file or in one of
// the text inputs of rs (NotTextFile) becomes the line "<label> <path> is not
// a text file", "control file run.ctl is not a text file" say.
[[noreturn]] void throw_not_text(const RunStart& rs, const NotTextFile& e);
template <class Body>
decltype(auto) naming_text_inputs(const RunStart& rs, Body&& body) {
    try {
        return body();
    } catch (const NotTextFile& e) {
        throw_not_text(rs, e);
    }
}

// Runs a driver body and turns the typed errors into their output and exit
// status (InputError: its text, 1; NumericalError: "\nError: %s.\n", -1;
// std::bad_alloc: "not enough memory for a run of this size", 1).
int run_guarded(const std::function<int()>& body);

}  // namespace skolvar
